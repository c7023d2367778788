#pragma once
// WebViewHost: the seam between the captcha control and a web engine. The
// control starts it once, loads one address and reloads it; the host reports
// what the page posts through window.chrome.webview.postMessage (as text,
// with the address of the frame it came from), the end of each load, and
// asks before the main frame navigates anywhere. WebEngineViewHost is the
// real one (Qt WebEngine, built when found); tests use FakeWebViewHost.
// GUI thread.
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <memory>
#include <stdexcept>

class QWidget;

namespace corvane::ui {

// Raised by start() when the engine cannot start. `missingRuntime`: the
// engine is not installed on this machine (the user must install it).
class WebViewStartError : public std::runtime_error {
 public:
  WebViewStartError(const std::string& what, bool missingRuntime)
      : std::runtime_error(what), missingRuntime_(missingRuntime) {}
  bool missingRuntime() const { return missingRuntime_; }

 private:
  bool missingRuntime_;
};

struct WebViewHandlers {
  // A message the page posted, as text (a non-text value arrives as its JSON
  // text); `frameUrl` is the address of the frame that posted it.
  std::function<void(const QString& text, const QUrl& frameUrl, bool mainFrame)> message;
  // A load ended (ok false: it failed).
  std::function<void(bool ok)> loaded;
  // The main frame wants to go to `url` (a link, a script, a redirect):
  // true lets it. Pop-ups and refused addresses go to `external`.
  std::function<bool(const QUrl& url)> allowNavigation;
  std::function<void(const QUrl& url)> external;
};

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // Creates the engine and its view (owned by the host until the caller
  // parents it). Raises WebViewStartError.
  virtual QWidget* start(WebViewHandlers handlers) = 0;
  virtual void load(const QUrl& url) = 0;
  virtual void reload() = 0;
};

// Makes one host per captcha control; null: this build has no engine.
using WebViewFactory = std::function<std::unique_ptr<WebViewHost>()>;

}  // namespace corvane::ui
