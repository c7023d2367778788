#pragma once
// FakeWebViewHost: the web view of window tests. Its view is a plain widget
// that looks like the captcha box; a test scripts start failures, whether a
// load ends at once, and posts messages as the page (or a foreign frame)
// would. FakeWebViews is the factory the pages get and the registry of the
// hosts alive now (the newest last). GUI thread.
#include <QtCore/QUrl>
#include <QtWidgets/QLabel>

#include <optional>
#include <vector>

#include "ui/captcha/web_view_host.h"

namespace corvane::ui::testing {

class FakeWebViews;

class FakeWebViewHost : public WebViewHost {
 public:
  explicit FakeWebViewHost(FakeWebViews& owner);
  ~FakeWebViewHost() override;

  QWidget* start(WebViewHandlers handlers) override;
  void load(const QUrl& url) override;
  void reload() override;

  // Ends the pending load.
  void finishLoad(bool ok = true);
  // Posts as the loaded page's main frame, or from another frame.
  void post(const QString& text);
  void postFrom(const QString& text, const QUrl& frameUrl, bool mainFrame);
  // The page passes its check: success with this token.
  void pass(const QString& token);
  // The main frame tries to go to `url`: true when the control let it.
  bool navigate(const QUrl& url);

  std::vector<QUrl> loads;
  int reloads = 0;

 private:
  FakeWebViews& owner_;
  WebViewHandlers handlers_;
  QLabel* view_ = nullptr;
  QUrl url_;
};

class FakeWebViews {
 public:
  // Each start raises this from now on (none: starts succeed).
  std::optional<WebViewStartError> startError;
  // Loads and reloads end at once (else finishLoad() ends them).
  bool loadsAtOnce = true;
  // Every host answers null: the build has no engine.
  bool noEngine = false;

  WebViewFactory factory();
  FakeWebViewHost* last() const { return live_.empty() ? nullptr : live_.back(); }
  const std::vector<FakeWebViewHost*>& live() const { return live_; }
  int created() const { return created_; }

 private:
  friend class FakeWebViewHost;
  std::vector<FakeWebViewHost*> live_;
  int created_ = 0;
};

}  // namespace corvane::ui::testing
