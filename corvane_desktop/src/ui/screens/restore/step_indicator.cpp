/*
 * Paints a row of numbered steps and keeps the one number the picture depends on. setStep limits
 * and stores that number, refreshes the accessible name and asks for a repaint; paintEvent then
 * works out circles, connectors and labels from step_ and the current width, so there is no cached
 * geometry to keep in step.
 */
#include "ui/screens/restore/step_indicator.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>

#include "ui/theme/app_theme.h"

namespace corvane::ui {

namespace {

const char* const kLabels[] = {"Source", "Select Files", "Destination", "Restore"};
constexpr int kCount = 4;
constexpr int kDiameter = 32;

}  // namespace

StepIndicator::StepIndicator(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("restore.steps"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setStep(0);
}

void StepIndicator::setStep(int step) {
  // Step 4 is one past the last circle and means all four are done, so the upper bound is kCount
  // and not kCount - 1. A step of 9 becomes 4, and -1 becomes 0.
  step_ = std::clamp(step, 0, kCount);
  // Step 4 has no label of its own, so the name stays at the last one: "Step 4 of 4: Restore".
  const int shown = std::min(step_, kCount - 1);
  setAccessibleName(QStringLiteral("Step %1 of %2: %3").arg(shown + 1).arg(kCount).arg(QLatin1String(kLabels[shown])));
  update();
}

QString StepIndicator::circleText(int index) const {
  return index < step_ ? QStringLiteral("✓") : QString::number(index + 1);
}

QSize StepIndicator::sizeHint() const { return {560, kDiameter + 30}; }

void StepIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor on = AppTheme::brand();
  const QColor off = AppTheme::border().darker(115);
  // At the hinted width of 560 a slot is 140 wide and the centres fall at 70, 210, 350 and 490.
  // The first connector then runs from 92 to 188, six pixels clear of both circles.
  const int slot = width() / kCount;
  const int cy = kDiameter / 2 + 2;
  for (int i = 0; i < kCount; ++i) {
    const int cx = slot * i + slot / 2;
    if (i + 1 < kCount) {
      p.setPen(QPen(connectorHighlighted(i) ? on : off, 3, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(cx + kDiameter / 2 + 6, cy, cx + slot - kDiameter / 2 - 6, cy);
    }
    const bool lit = circleHighlighted(i);
    p.setPen(Qt::NoPen);
    p.setBrush(lit ? on : off);
    p.drawEllipse(QPoint(cx, cy), kDiameter / 2, kDiameter / 2);
    p.setPen(lit ? QColor(Qt::white) : AppTheme::muted().darker(130));
    if (i < step_) {
      QPainterPath tick;
      tick.moveTo(cx - 7, cy);
      tick.lineTo(cx - 2, cy + 5);
      tick.lineTo(cx + 8, cy - 6);
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPath(tick);
    } else {
      p.setFont(AppTheme::font(14, QFont::Bold));
      p.drawText(QRect(cx - kDiameter / 2, cy - kDiameter / 2, kDiameter, kDiameter), Qt::AlignCenter,
                 QString::number(i + 1));
    }
    p.setFont(AppTheme::font(13, lit ? QFont::Bold : QFont::Normal));
    p.setPen(lit ? on : AppTheme::muted());
    p.drawText(QRect(slot * i, kDiameter + 6, slot, 22), Qt::AlignHCenter | Qt::AlignTop,
               QString::fromLatin1(kLabels[i]));
  }
}

}  // namespace corvane::ui
