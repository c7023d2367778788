#pragma once
// The PowerShell script that shows a Windows toast under the application's
// notifier id. Title and body enter the script only through psQuote, so a
// set name synced from another device (holding ' or a typographic quote)
// cannot end the literal and run as script. Pure; never run on this platform.

#include <string>

namespace corvane {

inline constexpr const char* kToastAppId = "Corvane.Desktop";

std::string toastScript(const std::string& title, const std::string& body, const std::string& appId = kToastAppId);

}  // namespace corvane
