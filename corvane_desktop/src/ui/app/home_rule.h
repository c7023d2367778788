#pragma once
// The root's home, chosen again at every change of the state: the splash
// while the state is not initialised, the main window once the settings
// hold an access token and a device id, else the sign-in page. Pure.
#include <string>

namespace corvane::ui {

enum class Home { splash, login, main };

Home chooseHome(bool initialized, const std::string& accessToken, const std::string& deviceId);

}  // namespace corvane::ui
