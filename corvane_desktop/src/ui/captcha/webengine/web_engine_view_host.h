#pragma once
// WebEngineViewHost: the captcha's web view on Qt WebEngine. At document
// creation it gives the main frame Qt's qwebchannel.js and a
// window.chrome.webview.postMessage that forwards each message (a value
// other than text as its JSON text) to a host object with one method,
// post(text), so the captcha page is written once against the WebView2
// channel. Sub-frames get neither. The page runs in an off-the-record
// profile (no cookies or cache kept on disk); pop-ups never open a window:
// their address goes to the external handler. A machine without the
// engine's helper process or resources raises the missing-runtime error
// instead of letting the engine abort the process. GUI thread.
#include <memory>

#include "ui/captcha/web_view_host.h"

namespace corvane::ui {

// A host on Qt WebEngine.
std::unique_ptr<WebViewHost> makeWebEngineViewHost();
// Whether the engine's helper process and resources are present.
bool webEngineRuntimePresent(QString* missing = nullptr);

}  // namespace corvane::ui
