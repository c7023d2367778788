#pragma once
// The PowerShell script that shows a Windows toast under the application's
// notifier id. Title and body enter the script only through psQuote, so a
// set name synced from another device (holding ' or a typographic quote)
// cannot end the literal and run as script. The script's first line silences
// every error: a toast that cannot be shown is never worth a dialog. Pure.

#include <string>

namespace corvane {

// The notifier id Windows shows the toast under; other programs (the
// Start menu shortcut, the notification settings) know it by this name.
inline constexpr const char* kToastAppId = "Corvane";

std::string toastScript(const std::string& title, const std::string& body, const std::string& appId = kToastAppId);

}  // namespace corvane
