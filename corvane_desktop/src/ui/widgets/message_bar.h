#pragma once
// MessageBar: the one bar at the bottom of the window that shows the result
// of an action: green for success, red for failure, amber for a warning,
// the ink colour for neutral news. A new message replaces the shown one;
// the bar hides itself after the message's duration (a bridge timer, so
// tests move it in virtual time). GUI thread.
#include <QtWidgets/QFrame>

#include <chrono>

#include "services/runtime/event_loop.h"
#include "ui/platform/presenter.h"

class QLabel;

namespace corvane::ui {

class AppStateBridge;

class MessageBar : public QFrame {
  Q_OBJECT
 public:
  MessageBar(AppStateBridge& bridge, QWidget* parent = nullptr);
  void showMessage(const QString& text, MessageKind kind, std::chrono::milliseconds duration);
  QString text() const;
  MessageKind kind() const { return kind_; }

 private:
  AppStateBridge& bridge_;
  QLabel* label_;
  MessageKind kind_ = MessageKind::neutral;
  runtime::TimerHandle hideTimer_;
};

}  // namespace corvane::ui
