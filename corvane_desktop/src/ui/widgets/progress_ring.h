#pragma once
// ProgressRing: an indeterminate ring that turns while shown, by a bridge
// timer (so it stands still in tests until virtual time moves, and wakes the
// thread only while it is visible). GUI thread.
#include <QtWidgets/QWidget>

#include "services/runtime/event_loop.h"

namespace corvane::ui {

class AppStateBridge;

class ProgressRing : public QWidget {
  Q_OBJECT
 public:
  ProgressRing(AppStateBridge& bridge, int diameter = 32, QWidget* parent = nullptr);
  ~ProgressRing() override;
  // The turning arc's colour (the brand blue unless set).
  void setColour(const QColor& colour);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  AppStateBridge& bridge_;
  int angle_ = 0;
  QColor colour_;
  runtime::TimerHandle timer_;
};

}  // namespace corvane::ui
