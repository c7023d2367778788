/*
 * Draws a full circle with a shorter arc over it and turns the arc by a repeating bridge timer,
 * which runs from the show event until the widget is hidden or destroyed. Each tick advances the
 * angle and requests a repaint that reads it.
 */
#include "ui/widgets/progress_ring.h"

#include <QtGui/QPainter>

#include "ui/bridge/app_state_bridge.h"
#include "ui/theme/app_theme.h"

namespace corvane::ui {

ProgressRing::ProgressRing(AppStateBridge& bridge, int diameter, QWidget* parent) : QWidget(parent), bridge_(bridge) {
  setFixedSize(diameter, diameter);
  setAccessibleName(QStringLiteral("Loading"));
}

ProgressRing::~ProgressRing() { timer_.cancel(); }

void ProgressRing::setColour(const QColor& colour) {
  colour_ = colour;
  update();
}

void ProgressRing::showEvent(QShowEvent*) {
  timer_.cancel();
  timer_ = bridge_.runEvery(std::chrono::milliseconds(50), this, [this] {
    // At 30 degrees every 50 ms, a full turn takes 12 ticks, or 600 ms.
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

void ProgressRing::hideEvent(QHideEvent*) { timer_.cancel(); }

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal w = width() < 20 ? 2.0 : 3.5;
  // The pen is centred on the outline, so an inset of half its width keeps the stroke inside the
  // widget.
  const QRectF r(w / 2, w / 2, width() - w, height() - w);
  p.setPen(QPen(AppTheme::border(), w));
  p.drawEllipse(r);
  p.setPen(QPen(colour_.isValid() ? colour_ : AppTheme::brand(), w, Qt::SolidLine, Qt::RoundCap));
  // QPainter counts sixteenths of a degree anticlockwise from three o'clock: 90 puts the start at
  // the top, and the minus signs make the turn and the 100-degree span clockwise.
  p.drawArc(r, (90 - angle_) * 16, -100 * 16);
}

}  // namespace corvane::ui
