#pragma once
// SplashScreen: shown while the state initialises: on the surface colour,
// centred, a shield (64, brand), the word mark "Cor" (brand) "vane" (ink) at
// 24 px bold, and a 32-px progress ring. GUI thread.
#include <QtWidgets/QWidget>

namespace corvane::ui {

class AppStateBridge;

class SplashScreen : public QWidget {
  Q_OBJECT
 public:
  explicit SplashScreen(AppStateBridge& bridge, QWidget* parent = nullptr);
};

// The two parts of the word mark.
inline constexpr const char* kWordMarkFirst = "Cor";
inline constexpr const char* kWordMarkRest = "vane";

}  // namespace corvane::ui
