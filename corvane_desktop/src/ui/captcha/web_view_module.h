#pragma once
// The captcha's web view on Qt WebEngine is a module of its own beside the
// executable ("libcorvane_webview.so"), loaded the first time a captcha
// starts. Loading Qt WebEngine costs a process about a quarter of a second
// of processor time before main runs; with the module, the command line,
// the background runner and every window that never shows a captcha skip
// it. GUI thread.
#include <QtCore/QString>

#include "ui/captcha/web_view_host.h"

namespace corvane::ui {

// The file name of the module, looked for beside the executable.
inline constexpr const char* kWebViewModuleName = "libcorvane_webview.so";
// The name of the module's entry point: a C function taking nothing and
// returning a new WebViewHost the caller owns.
inline constexpr const char* kWebViewModuleEntry = "corvane_make_web_view_host";

// `kWebViewModuleName` in the running executable's folder.
QString defaultWebViewModulePath();

// Whether Qt WebEngine's helper process and resources are present; when
// not, `missing` names the first file that is not.
bool webEngineRuntimePresent(QString* missing = nullptr);

// A factory whose hosts come from the module at `modulePath`, loaded on its
// first call and kept for the process's life. Each call raises
// WebViewStartError when the engine's runtime is missing or the module
// cannot be loaded (a missing module, like a missing runtime, is something
// the user must install).
WebViewFactory webViewFromModule(QString modulePath = defaultWebViewModulePath());

}  // namespace corvane::ui
