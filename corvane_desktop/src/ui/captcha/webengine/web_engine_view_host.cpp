// WebEngineViewHost: the captcha's web view on Qt WebEngine, the one class
// of the web view module (libcorvane_webview.so, loaded by
// webViewFromModule, which checks the engine's runtime first). At document
// creation it gives the main frame Qt's qwebchannel.js and a
// window.chrome.webview.postMessage that forwards each message (a value
// other than text as its JSON text) to a host object with one method,
// post(text), so the captcha page is written once against the WebView2
// channel. Sub-frames get neither. The page runs in an off-the-record
// profile (no cookies or cache kept on disk); pop-ups never open a window:
// their address goes to the external handler. GUI thread.
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtWebChannel/QWebChannel>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineScriptCollection>
#include <QtWebEngineWidgets/QWebEngineView>

#include "ui/captcha/web_view_host.h"

namespace corvane::ui {

namespace {

// The one object the page's script reaches: post(text).
class HostChannel : public QObject {
  Q_OBJECT
 public:
  std::function<void(const QString&)> onPost;
  Q_INVOKABLE void post(const QString& text) {
    if (onPost) onPost(text);
  }
};

// Keeps the main frame on addresses the control allows; pop-ups and
// refused links go to the external handler.
class CaptchaPage : public QWebEnginePage {
 public:
  CaptchaPage(QWebEngineProfile* profile, QObject* parent, const WebViewHandlers& handlers)
      : QWebEnginePage(profile, parent), handlers_(handlers) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    if (!isMainFrame) return true;  // the check itself may run in frames of its provider
    if (handlers_.allowNavigation && handlers_.allowNavigation(url)) return true;
    if (type == NavigationTypeLinkClicked && handlers_.external) handlers_.external(url);
    return false;
  }
  QWebEnginePage* createWindow(WebWindowType) override {
    // A throw-away page that hands its first address over and is gone.
    auto* popup = new PopupCatcher(profile(), this, handlers_);
    return popup;
  }

 private:
  class PopupCatcher : public QWebEnginePage {
   public:
    PopupCatcher(QWebEngineProfile* profile, QObject* parent, const WebViewHandlers& handlers)
        : QWebEnginePage(profile, parent), handlers_(handlers) {}

   protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
      if (handlers_.external) handlers_.external(url);
      deleteLater();
      return false;
    }

   private:
    const WebViewHandlers& handlers_;
  };
  const WebViewHandlers& handlers_;
};

QString bridgeScript() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString source;
  if (file.open(QIODevice::ReadOnly)) source = QString::fromUtf8(file.readAll());
  source += QStringLiteral(R"JS(
(function () {
  var host = null, queue = [];
  function send(text) { if (host) host.post(text); else queue.push(text); }
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: function (message) { send(typeof message === "string" ? message : JSON.stringify(message)); }
  };
  new QWebChannel(qt.webChannelTransport, function (channel) {
    host = channel.objects.corvaneHost;
    queue.forEach(function (text) { host.post(text); });
    queue = [];
  });
})();
)JS");
  return source;
}

class WebEngineViewHost : public WebViewHost {
 public:
  ~WebEngineViewHost() override {
    // The view (and with it the page and profile) may already be gone with
    // its parent; the page must go before its profile.
    if (view_) {
      delete page_.data();
      delete view_.data();
    }
  }

  QWidget* start(WebViewHandlers handlers) override {
    handlers_ = std::move(handlers);
    auto* view = new QWebEngineView;
    view_ = view;
    auto* profile = new QWebEngineProfile;  // off the record
    auto* page = new CaptchaPage(profile, view, handlers_);
    // The profile must outlive its page: it goes with the page's children.
    profile->setParent(page);
    page_ = page;
    page->setBackgroundColor(Qt::white);
    auto* host = new HostChannel;
    host->setParent(page);
    QPointer<QWebEnginePage> guard(page);
    host->onPost = [this, guard](const QString& text) {
      if (guard && handlers_.message) handlers_.message(text, guard->url(), true);
    };
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("corvaneHost"), host);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    QWebEngineScript script;
    script.setName(QStringLiteral("corvane-webview-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(bridgeScript());
    page->scripts().insert(script);
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [this](bool ok) {
      if (handlers_.loaded) handlers_.loaded(ok);
    });
    view->setPage(page);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    return view;
  }

  void load(const QUrl& url) override {
    if (page_) page_->load(url);
  }
  void reload() override {
    if (page_) page_->triggerAction(QWebEnginePage::ReloadAndBypassCache);
  }

 private:
  WebViewHandlers handlers_;
  QPointer<QWebEngineView> view_;
  QPointer<QWebEnginePage> page_;
};

}  // namespace

}  // namespace corvane::ui

// The module's entry point, looked up by this name (kWebViewModuleEntry):
// a new host the caller owns.
extern "C" Q_DECL_EXPORT corvane::ui::WebViewHost* corvane_make_web_view_host() {
  return new corvane::ui::WebEngineViewHost;
}

#include "web_engine_view_host.moc"
