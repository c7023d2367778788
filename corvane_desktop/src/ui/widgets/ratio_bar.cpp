/*
 * Keeps the fraction unclamped and derives both the filled width and the colour from it when
 * painting. A changed value also renews the accessible description.
 */
#include "ui/widgets/ratio_bar.h"

#include <QtGui/QPainter>

#include <algorithm>
#include <cmath>

#include "ui/theme/app_theme.h"

namespace corvane::ui {

RatioBar::RatioBar(QWidget* parent) : QWidget(parent) {
  setFixedHeight(4);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RatioBar::setFraction(double fraction) {
  // NaN never equals itself, so it would pass the comparison below on each call, and std::clamp
  // would not bring it into range.
  if (std::isnan(fraction)) fraction = 0.0;
  if (fraction == fraction_) return;
  fraction_ = fraction;
  // filled() reads the stored value, so the assignment has to come first. A fraction of 1.25 reads
  // "100 %".
  setAccessibleDescription(QStringLiteral("%1 %").arg(qRound(filled() * 100)));
  update();
}

double RatioBar::filled() const { return std::clamp(fraction_, 0.0, 1.0); }

QColor RatioBar::fillColour() const { return fraction_ > 0.8 ? AppTheme::warning() : AppTheme::brand(); }

void RatioBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF track(0, 0, width(), height());
  p.setBrush(AppTheme::border());
  p.drawRoundedRect(track, 2, 2);
  const double w = track.width() * filled();
  if (w <= 0) return;
  p.setBrush(fillColour());
  p.drawRoundedRect(QRectF(0, 0, w, height()), 2, 2);
}

}  // namespace corvane::ui
