/*
 * Runs a web page inside a widget and turns the messages it posts into Qt signals. The first show
 * event queues initialize(), which checks the address, makes the host, hands it the handlers and
 * loads the page. From then on the host drives the widget: onLoaded() swaps the spinner for the
 * view, and onMessage() filters by frame and origin before it emits. A refused address, an
 * exception during the start or a failed first load ends in showFailure(), whose initError_ makes
 * onLoaded() ignore later loads.
 */
#include "ui/captcha/turnstile_captcha.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/missing_dependency_banner.h"
#include "ui/widgets/page_context.h"
#include "ui/widgets/progress_ring.h"

namespace corvane::ui {

TurnstileCaptcha::TurnstileCaptcha(PageContext& context, const WebViewFactory& factory, const QUrl& siteUrl,
                                   QWidget* parent)
    : QWidget(parent), context_(context), factory_(factory), siteUrl_(siteUrl) {
  setObjectName(QStringLiteral("captcha"));
  setAccessibleName(QStringLiteral("Security check"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);

  loading_ = new QWidget;
  loading_->setObjectName(QStringLiteral("captcha.loading"));
  loading_->setAccessibleName(QStringLiteral("Loading the security check"));
  loading_->setFixedHeight(kHeight);
  auto* loadingLayout = new QHBoxLayout(loading_);
  loadingLayout->setContentsMargins(0, 0, 0, 0);
  auto* ring = new ProgressRing(context.bridge, 18);
  ring->setObjectName(QStringLiteral("captcha.spinner"));
  loadingLayout->addWidget(ring, 0, Qt::AlignCenter);
  layout_->addWidget(loading_);

  viewFrame_ = new QFrame;
  viewFrame_->setObjectName(QStringLiteral("captcha.view"));
  viewFrame_->setFixedHeight(kHeight);
  // The doubled backslash leaves one in the style sheet, where it escapes the dot; unescaped,
  // ".view" would be read as a class selector and the rule would miss this frame.
  viewFrame_->setStyleSheet(QStringLiteral("QFrame#captcha\\.view { background: white; border-radius: 6px; }"));
  auto* viewLayout = new QVBoxLayout(viewFrame_);
  viewLayout->setContentsMargins(0, 0, 0, 0);
  viewFrame_->hide();
  layout_->addWidget(viewFrame_);
}

// Left to the default order, the member host_ would be destroyed first and the child widgets only
// later, in the QWidget base destructor.
TurnstileCaptcha::~TurnstileCaptcha() {
  // The view goes before the host that drives it.
  delete viewFrame_;
  viewFrame_ = nullptr;
  host_.reset();
}

void TurnstileCaptcha::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget gets a show event each time it is shown again. The flag is set before the post, so a
  // second show cannot queue another start even if the first has not run yet.
  if (started_) return;
  started_ = true;
  // Not awaited: the page goes on being built and shown meanwhile.
  QPointer<TurnstileCaptcha> self(this);
  // The widget may be destroyed before the loop reaches this call; the QPointer is then null and
  // nothing runs.
  context_.bridge.loop().post([self] {
    if (self) self->initialize();
  });
}

void TurnstileCaptcha::initialize() {
  if (!isAllowedCaptchaUrl(siteUrl_)) {
    showFailure(humanizeInitError(
        QStringLiteral("the captcha address must use https: ") + siteUrl_.toDisplayString(), false));
    return;
  }
  try {
    // An empty factory and one that returns null both end in the throw below, which the first
    // handler turns into the missing-engine failure.
    host_ = factory_ ? factory_() : nullptr;
    if (!host_) throw WebViewStartError("no web engine in this build", true);
    QPointer<TurnstileCaptcha> self(this);
    WebViewHandlers handlers;
    handlers.message = [self](const QString& text, const QUrl& frameUrl, bool mainFrame) {
      if (self) self->onMessage(text, frameUrl, mainFrame);
    };
    handlers.loaded = [self](bool ok) {
      if (self) self->onLoaded(ok);
    };
    // Copied by value, so this answer needs no live widget, unlike the other handlers, which check
    // self first.
    const QUrl site = siteUrl_;
    handlers.allowNavigation = [site](const QUrl& url) { return sameOrigin(url, site); };
    UrlOpener* urls = &context_.urls;
    handlers.external = [self, urls](const QUrl& url) {
      // Other schemes are dropped here, so a refused file: link never reaches the opener.
      const QString scheme = url.scheme();
      if (self && (scheme == QStringLiteral("https") || scheme == QStringLiteral("http"))) {
        urls->open(url.toString(QUrl::FullyEncoded).toStdString());
      }
    };
    QWidget* view = host_->start(std::move(handlers));
    // Parenting the view to the frame moves its ownership from the host to the frame, which the
    // destructor relies on.
    view->setParent(viewFrame_);
    viewFrame_->layout()->addWidget(view);
    // Comes last so that a host reporting the end of the load from within this call finds the view
    // already in place.
    host_->load(siteUrl_);
  } catch (const WebViewStartError& e) {
    qWarning().noquote() << "TurnstileCaptcha: the web view did not start:" << e.what();
    showFailure(humanizeInitError(QString::fromStdString(e.what()), e.missingRuntime()));
  } catch (const std::exception& e) {
    // Must follow the narrower handler, since WebViewStartError is itself a std::exception. There
    // is no missingRuntime() to ask here, hence false.
    qWarning().noquote() << "TurnstileCaptcha: the web view did not start:" << e.what();
    showFailure(humanizeInitError(QString::fromStdString(e.what()), false));
  }
}

void TurnstileCaptcha::onLoaded(bool ok) {
  if (initError_) return;
  // Only a failure before the first good load is shown. After true and then false, ready_ is
  // already set, so the view stays.
  if (!ok && !ready_) {
    showFailure(humanizeInitError(QStringLiteral("the page did not load"), false));
    return;
  }
  if (ready_) return;
  ready_ = true;
  loading_->hide();
  viewFrame_->show();
}

void TurnstileCaptcha::onMessage(const QString& text, const QUrl& frameUrl, bool mainFrame) {
  // Both tests are needed: a sub-frame on the right origin is refused, and so is a main frame that
  // is elsewhere.
  if (!mainFrame || !sameOrigin(frameUrl, siteUrl_)) {
    qDebug().noquote() << "TurnstileCaptcha: ignoring a message from" << frameUrl.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toDisplayString()
                       << (mainFrame ? "" : "(a sub-frame)");
    return;
  }
  const CaptchaMessage m = readCaptchaMessage(text);
  switch (m.kind) {
    case CaptchaMessageKind::success:
      emit passed(m.token);
      break;
    case CaptchaMessageKind::error:
      emit failed();
      break;
    case CaptchaMessageKind::expired:
      emit expired();
      break;
    case CaptchaMessageKind::malformed:
      qDebug().noquote() << "TurnstileCaptcha: ignoring malformed message:" << text.left(200);
      break;
    case CaptchaMessageKind::ready:
      emit pageReady();
      break;
    case CaptchaMessageKind::ignored:
      break;
  }
}

void TurnstileCaptcha::reset() {
  // ready_ stays true across the reload, so the spinner does not come back and a further reset()
  // reloads again.
  if (!ready_ || !host_) return;
  host_->reload();
}

void TurnstileCaptcha::showFailure(const CaptchaInitError& error) {
  initError_ = error;
  loading_->hide();
  viewFrame_->hide();
  if (error.downloadUrl) {
    auto* banner = new MissingDependencyBanner(error.message, *error.downloadUrl, context_.clipboard,
                                               context_.presenter, error.linkLabel.value_or(QString()));
    banner->setObjectName(QStringLiteral("captcha.missingRuntime"));
    failure_ = banner;
  } else {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("captcha.failure"));
    // Alpha runs to 255 here: 26 is about a tenth opaque for the fill, 90 about a third for the
    // border.
    box->setStyleSheet(QStringLiteral("QFrame#captcha\\.failure { background: rgba(245, 158, 11, 26);"
                                      " border: 1px solid rgba(245, 158, 11, 90); border-radius: 8px; }"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    row->addWidget(iconLabel(QStringLiteral("warning"), 18, AppTheme::warning()), 0, Qt::AlignTop);
    auto* text = named(muted(wrappedLabel(error.message, 12)), QStringLiteral("captcha.failure.text"));
    row->addWidget(text, 1);
    box->setAccessibleName(error.message);
    failure_ = box;
  }
  layout_->addWidget(failure_);
  // The message may wrap to more lines than the check's fixed height allows; Minimum makes the
  // size hint a floor that the layout may exceed.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  updateGeometry();
}

}  // namespace corvane::ui
