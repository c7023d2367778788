#pragma once
// Opening a run log from the window on this platform: the log's file address
// handed to the desktop's handler through the UrlOpener (never a shell), after
// DiagnosticLogOpener's checks. Any thread; returns at once.
#include <string>

#include "services/host_actions/diagnostic_log_opener.h"
#include "ui/platform/url_opener.h"

namespace corvane::ui {

// A launcher that opens the file's file:// address.
DiagnosticLogOpener::Launcher urlLogLauncher(UrlOpener& urls);

// DiagnosticLogOpener::openInSystemEditor over that launcher.
bool openRunLog(UrlOpener& urls, const std::string& path);

}  // namespace corvane::ui
