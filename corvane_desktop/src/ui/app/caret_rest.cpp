/*
 * Starts and stops the blinking of the text caret through the application-wide flash time.
 * eventFilter() passes input to stir(), which ends a rest and then either marks the running timer
 * or arms a new one. timerEnded() arms again when it finds the mark, and otherwise begins the
 * rest.
 */
#include "ui/app/caret_rest.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QStyleHints>

#include "ui/bridge/app_state_bridge.h"

namespace corvane::ui {

namespace {

void setFlashTime(int ms) {
  QStyleHints* hints = QGuiApplication::styleHints();
  if (hints->cursorFlashTime() != ms) hints->setCursorFlashTime(ms);
}

}  // namespace

// The function-local static keeps the first reading. The constructor takes it before a rest can
// set 0, which would otherwise be kept as the platform's value.
int CaretRest::platformFlashTime() {
  static const int found = QGuiApplication::styleHints()->cursorFlashTime();
  return found;
}

CaretRest::CaretRest(AppStateBridge& bridge, QObject* parent) : QObject(parent), bridge_(bridge) {
  (void)platformFlashTime();
  QCoreApplication::instance()->installEventFilter(this);
  arm();
}

CaretRest::~CaretRest() {
  timer_.cancel();
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
  if (resting_) setFlashTime(platformFlashTime());
}

bool CaretRest::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
      stir();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void CaretRest::stir() {
  if (resting_) {
    resting_ = false;
    setFlashTime(platformFlashTime());
  }
  if (!timer_.cancelled()) {
    stirred_ = true;
    return;
  }
  arm();
}

void CaretRest::arm() {
  stirred_ = false;
  timer_ = bridge_.runAfter(kRest, this, [this] { timerEnded(); });
}

// With one input 4 s after arm(), the timer ends at 5 s, finds the mark and runs until 10 s, so
// the caret rests 6 s after that input.
void CaretRest::timerEnded() {
  timer_ = {};
  if (stirred_) {
    arm();
    return;
  }
  resting_ = true;
  setFlashTime(0);
}

}  // namespace corvane::ui
