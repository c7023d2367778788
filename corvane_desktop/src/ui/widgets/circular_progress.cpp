/*
 * Paints a progress ring that either fills or turns. setFraction, showing and hiding decide
 * whether the timer runs, and paintEvent picks the arc from the same fraction, so the ring turns
 * exactly while the fraction is 0.
 */
#include "ui/widgets/circular_progress.h"

#include <QtGui/QPainter>

#include <algorithm>
#include <cmath>

#include "ui/bridge/app_state_bridge.h"
#include "ui/theme/app_theme.h"

namespace corvane::ui {

CircularProgress::CircularProgress(AppStateBridge& bridge, const QColor& colour, int diameter, QWidget* parent)
    : QWidget(parent), bridge_(bridge), colour_(colour.isValid() ? colour : AppTheme::brand()) {
  setObjectName(QStringLiteral("circularProgress"));
  setFixedSize(diameter, diameter);
  setAccessibleName(QStringLiteral("Progress"));
}

// The timer's callback uses this object, so it is cancelled before the members go.
CircularProgress::~CircularProgress() { timer_.cancel(); }

void CircularProgress::setFraction(double fraction) {
  // clamp would let NaN through, and NaN never equals the stored value.
  if (std::isnan(fraction)) fraction = 0.0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (fraction == fraction_) return;
  fraction_ = fraction;
  setAccessibleDescription(indeterminate() ? QStringLiteral("Preparing") : QStringLiteral("%1 %").arg(qRound(fraction_ * 100)));
  syncTimer();
  update();
}

void CircularProgress::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  update();
}

void CircularProgress::showEvent(QShowEvent*) { syncTimer(); }
void CircularProgress::hideEvent(QHideEvent*) { timer_.cancel(); }

void CircularProgress::syncTimer() {
  // Cancelling first keeps repeated calls from leaving two timers running.
  timer_.cancel();
  if (!isVisible() || !indeterminate()) return;
  timer_ = bridge_.runEvery(std::chrono::milliseconds(50), this, [this] {
    // 360 / 24 = 15 steps of 50 ms make one turn in about 750 ms.
    angle_ = (angle_ + 24) % 360;
    update();
  });
}

void CircularProgress::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal w = std::max(4.0, width() / 14.0);
  // The pen straddles its path, so half its width is kept free at each edge.
  const QRectF r(w / 2, w / 2, width() - w, height() - w);
  p.setPen(QPen(AppTheme::border(), w));
  p.drawEllipse(r);
  p.setPen(QPen(colour_, w, Qt::SolidLine, Qt::RoundCap));
  if (indeterminate()) {
    p.drawArc(r, (90 - angle_) * 16, -90 * 16);
  } else {
    // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock: 90 × 16 is
    // the top and a negative span runs clockwise. A fraction of 0.25 spans -1440.
    p.drawArc(r, 90 * 16, -static_cast<int>(std::round(fraction_ * 360 * 16)));
  }
  if (!text_.isEmpty()) {
    p.setPen(AppTheme::ink());
    p.setFont(AppTheme::font(std::max(12, width() / 5), QFont::Bold));
    p.drawText(rect(), Qt::AlignCenter, text_);
  }
}

}  // namespace corvane::ui
