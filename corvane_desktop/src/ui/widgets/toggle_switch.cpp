/*
 * Draws a checkable button by hand from its checked, enabled and focus state at paint time. Clicks
 * and keys stay with QAbstractButton, so paintEvent() only reads state.
 */
#include "ui/widgets/toggle_switch.h"

#include <QtGui/QPainter>

#include "ui/theme/app_theme.h"

namespace corvane::ui {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(sizeHint());
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 3, -1, -3);
  QColor fill = isChecked() ? (onColour_.isValid() ? onColour_ : AppTheme::brand()) : QColor(0xC9, 0xD2, 0xDC);
  if (!isEnabled()) fill.setAlpha(110);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const qreal d = height() - 4;
  // With the fixed 40 by 22 size d is 18, so the knob starts at x 20 when on and 2 when off.
  const qreal x = isChecked() ? width() - d - 2 : 2;
  p.setBrush(isEnabled() ? QColor(Qt::white) : QColor(0xF4, 0xF6, 0xF8));
  p.setPen(QPen(QColor(0, 0, 0, 40), 1));
  p.drawEllipse(QRectF(x, 2, d, d));
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(AppTheme::ink(), 1.5));
    // Insetting by half the 1.5 pen width keeps the ring inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), height() / 2.0, height() / 2.0);
  }
}

}  // namespace corvane::ui
