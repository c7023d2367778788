#pragma once
// RatioBar: a thin rounded bar (4 px high) that shows a share: filled to the
// fraction clamped to 0..1 on the pale track (#E4EDF7), amber when the
// unclamped fraction is above 0.8 (running short) and blue otherwise. Used by
// the statistic card and the usage status bars. GUI thread.
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

namespace corvane::ui {

class RatioBar : public QWidget {
  Q_OBJECT
 public:
  explicit RatioBar(QWidget* parent = nullptr);
  void setFraction(double fraction);
  double fraction() const { return fraction_; }
  double filled() const;
  QColor fillColour() const;

  QSize sizeHint() const override { return {120, 4}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double fraction_ = 0.0;
};

}  // namespace corvane::ui
