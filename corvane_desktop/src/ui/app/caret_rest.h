#pragma once
// CaretRest: the text caret stops blinking once the window has had no key,
// click or wheel turn for a while (kRest, 5 s as Windows rests it by default,
// at most twice that), and blinks again at the next one; a resting caret
// stays drawn. A blinking
// caret repaints its field twice a second for as long as the field holds
// the focus, so without a rest a window left with a focused field (the set
// editor opens with its name field focused) never becomes still and never
// lets the process sleep; where the window composes through OpenGL (after a
// web view), each blink redraws the whole window, a few per cent of a core
// on a software renderer.
//
// It watches the application's input events (a filter that only compares
// the event's type) and sets the application's cursor flash time: 0 at rest,
// the platform's own otherwise (read at the first CaretRest of the process),
// which every line and text edit follows at once. The rest is timed by one
// timer of the bridge (tests move it with virtual time): input while it runs
// only marks it, and a marked timer starts again when it ends, so a stream of
// keys or wheel turns costs no timer each. Destroyed, it puts the
// platform's flash time back. One per window root; GUI thread.
#include <QtCore/QObject>

#include <chrono>

#include "services/runtime/event_loop.h"

namespace corvane::ui {

class AppStateBridge;

class CaretRest : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kRest{5000};

  explicit CaretRest(AppStateBridge& bridge, QObject* parent = nullptr);
  ~CaretRest() override;

  bool resting() const { return resting_; }
  // The platform's blink period (the flash time found at the first CaretRest).
  static int platformFlashTime();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Input came: the caret blinks (again) and the rest is timed anew.
  void stir();
  void arm();
  void timerEnded();

  AppStateBridge& bridge_;
  bool resting_ = false;
  bool stirred_ = false;  // input since the timer started
  runtime::TimerHandle timer_;
};

}  // namespace corvane::ui
