/*
 * Keeps a colour and its tooltip, and paints the colour as a circle whenever Qt asks.
 */
#include "ui/widgets/status_dot.h"

#include <QtGui/QPainter>

namespace corvane::ui {

StatusDot::StatusDot(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
  setFixedSize(diameter, diameter);
}

void StatusDot::setStatus(const QColor& colour, const QString& tooltip) {
  colour_ = colour;
  setToolTip(tooltip);
  setAccessibleDescription(tooltip);
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  // The half-pixel inset keeps the antialiased edge inside: at diameter 10 the circle spans 0.5 to
  // 9.5.
  p.drawEllipse(QRectF(0.5, 0.5, diameter_ - 1.0, diameter_ - 1.0));
}

}  // namespace corvane::ui
