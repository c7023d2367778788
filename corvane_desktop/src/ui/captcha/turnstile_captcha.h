#pragma once
// TurnstileCaptcha: the human check the sign-in and sign-up pages place
// above their submit buttons. When first shown it starts a web view through
// its WebViewHost and loads the captcha page; the page posts short JSON
// messages: a passed check gives passed(token), a failed one failed(), an
// expired token expired(); "ready" and unknown types do nothing, and text
// that is not a JSON object is dropped with a diagnostic line.
//
// It trusts only its own page: messages count only from the main frame on
// the origin of the page's address, the main frame may not navigate to
// another origin (such links go to the URL opener), and the address must be
// https (plain http only on loopback). A token is never logged.
//
// Shown: a 75-px area with a small spinner until the page has loaded, then
// the view, 75 px high. A start failure shows, for a missing engine, the
// missing-dependency banner with the engine's download address, else an
// amber box with the reason; a failed start is not retried. reset() reloads
// a loaded page (a new check must be passed) and does nothing before.
// GUI thread.
#include <QtCore/QUrl>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

#include "ui/captcha/captcha_rules.h"
#include "ui/captcha/web_view_host.h"

class QVBoxLayout;

namespace corvane::ui {

struct PageContext;

class TurnstileCaptcha : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 75;

  TurnstileCaptcha(PageContext& context, const WebViewFactory& factory, const QUrl& siteUrl,
                   QWidget* parent = nullptr);
  ~TurnstileCaptcha() override;

  void reset();
  bool isReady() const { return ready_; }
  const std::optional<CaptchaInitError>& initError() const { return initError_; }
  QUrl siteUrl() const { return siteUrl_; }

 signals:
  void passed(const QString& token);
  void failed();
  void expired();
  // The page said "ready" (the window benchmark times this).
  void pageReady();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void initialize();
  void onMessage(const QString& text, const QUrl& frameUrl, bool mainFrame);
  void onLoaded(bool ok);
  void showFailure(const CaptchaInitError& error);

  PageContext& context_;
  WebViewFactory factory_;
  QUrl siteUrl_;
  std::unique_ptr<WebViewHost> host_;
  QVBoxLayout* layout_;
  QWidget* loading_;
  QWidget* viewFrame_;
  QWidget* failure_ = nullptr;
  bool started_ = false;
  bool ready_ = false;
  std::optional<CaptchaInitError> initError_;
};

}  // namespace corvane::ui
