#pragma once
// Opening an address in the user's default browser, behind one injectable
// function so tests can play the browser. The real opener runs `xdg-open`
// with the address as its single argument, without a shell, so no character
// of the address is ever interpreted; it waits for xdg-open to end.

#include <functional>
#include <string>

namespace corvane {

// Opens the address; raises on failure.
using BrowserOpener = std::function<void(const std::string& url)>;

// Runs "xdg-open <url>" and waits. An exit code other than 0 raises
// StateError "xdg-open exit <code>: <standard error text>"; a failure to
// start it raises StateError with the system's reason.
void openWithXdgOpen(const std::string& url);

}  // namespace corvane
