#pragma once
// CircularProgress: the large progress ring of running backups and restores,
// 80 px by default: a pale track and an arc from twelve o'clock filled to the
// fraction (clamped to 0..1), with an optional text in its centre (a
// percentage). At a fraction of 0 nothing is known yet: the ring turns
// instead (by a bridge timer, only while shown). GUI thread.
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include "services/runtime/event_loop.h"

namespace corvane::ui {

class AppStateBridge;

class CircularProgress : public QWidget {
  Q_OBJECT
 public:
  CircularProgress(AppStateBridge& bridge, const QColor& colour = {}, int diameter = 80, QWidget* parent = nullptr);
  ~CircularProgress() override;
  void setFraction(double fraction);
  void setText(const QString& text);
  double fraction() const { return fraction_; }
  bool indeterminate() const { return fraction_ <= 0.0; }
  QString text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void syncTimer();

  AppStateBridge& bridge_;
  QColor colour_;
  double fraction_ = 0.0;
  QString text_;
  int angle_ = 0;
  runtime::TimerHandle timer_;
};

}  // namespace corvane::ui
