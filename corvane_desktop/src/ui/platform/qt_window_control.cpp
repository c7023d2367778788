/*
 * Shows, hides, focuses and closes a window, and filters its events so that a close can be held
 * back. While prevent_ is set, a close event is ignored and onClose_ is queued in its place.
 * close() clears prevent_ first, so its own event passes the filter, and the flag stays cleared
 * until it is set again.
 */
#include "ui/platform/qt_window_control.h"

#include <QtCore/QEvent>
#include <QtGui/QCloseEvent>

namespace corvane::ui {

QtWindowControl::QtWindowControl(QWidget* window) : window_(window) {
  window->installEventFilter(this);
}

void QtWindowControl::show() {
  if (!window_) return;
  // Only the minimized bit is cleared, so a maximized window comes back maximized.
  if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
}

void QtWindowControl::focus() {
  if (!window_) return;
  window_->raise();
  window_->activateWindow();
}

void QtWindowControl::hide() {
  if (window_) window_->hide();
}

void QtWindowControl::minimize() {
  if (window_) window_->showMinimized();
}

void QtWindowControl::close() {
  prevent_ = false;
  if (window_) window_->close();
}

bool QtWindowControl::isVisible() const { return window_ && window_->isVisible(); }

bool QtWindowControl::isMinimized() const { return window_ && window_->isMinimized(); }

bool QtWindowControl::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close && prevent_) {
    event->ignore();
    // Decided after this event returns: the decision may close the window,
    // which Qt refuses from inside the window's own close event.
    QMetaObject::invokeMethod(
        this, [this] { if (onClose_) onClose_(); }, Qt::QueuedConnection);
    // True ends the event here: the window's own closeEvent() does not run.
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace corvane::ui
