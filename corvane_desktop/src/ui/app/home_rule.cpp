/*
 * Decides which home the root shows; the initialised check wins over any stored credentials.
 */
#include "ui/app/home_rule.h"

namespace corvane::ui {

Home chooseHome(bool initialized, const std::string& accessToken, const std::string& deviceId) {
  if (!initialized) return Home::splash;
  if (!accessToken.empty() && !deviceId.empty()) return Home::main;
  return Home::login;
}

}  // namespace corvane::ui
