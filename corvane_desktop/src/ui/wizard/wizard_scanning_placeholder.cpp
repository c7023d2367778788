/*
 * Animates the waiting panel from a single timer. While the sonar is shown, each tick advances its
 * elapsed time, turns that into a value from 0 up to 1 and repaints the rings. The same change
 * goes out as valueChanged, which moves the bar, so the two stay in step without a second timer.
 */
#include "ui/wizard/wizard_scanning_placeholder.h"

#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ui/bridge/app_state_bridge.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {
// About 33 frames a second; each tick moves the loop by the tick's length.
constexpr int kTickMs = 30;
constexpr int kDiskRadius = 28;  // the tinted disk behind the icon
}  // namespace

SonarRing sonarRing(int k, double v, double side) {
  const double t = std::fmod(k / 3.0 + v, 1.0);
  const int alpha = std::clamp(static_cast<int>(std::lround((1.0 - t) * 110.0)), 0, 255);
  return {alpha, side / 2.0 * t};
}

SonarView::SonarView(AppStateBridge& bridge, const QString& icon, QWidget* parent)
    : QWidget(parent), bridge_(bridge), icon_(icon) {
  // The tinted disk and the icon never move: painted once, copied each frame.
  iconPixmap_ = QPixmap(2 * kDiskRadius, 2 * kDiskRadius);
  // A new pixmap has undefined contents, so it must be cleared before the disk is painted; the
  // corners then stay see-through.
  iconPixmap_.fill(Qt::transparent);
  {
    QPainter p(&iconPixmap_);
    p.setRenderHint(QPainter::Antialiasing);
    QColor tint = AppTheme::brand();
    tint.setAlpha(28);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawEllipse(QPointF(kDiskRadius, kDiskRadius), kDiskRadius, kDiskRadius);
    p.drawPixmap(QPointF(kDiskRadius - 14, kDiskRadius - 14), iconPixmap(icon, 28, AppTheme::brand()));
  }
  setFixedSize(120, 120);
  setAccessibleName(QStringLiteral("Scanning"));
  // Leaves Qt to restore the background before each frame; otherwise the rings of earlier frames
  // would remain visible.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// The timer's callback uses this view, so it must not outlast it.
SonarView::~SonarView() { timer_.cancel(); }

void SonarView::setValue(double v) {
  // An unchanged value neither repaints nor signals, so the bar does not repaint either.
  if (v == value_) return;
  value_ = v;
  update();
  emit valueChanged(v);
}

ScanBar::ScanBar(QWidget* parent) : QWidget(parent) { setFixedSize(200, 3); }

void ScanBar::setValue(double v) {
  value_ = v;
  update();
}

void ScanBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0xE6, 0xEA, 0xF0));
  // A segment a third of the bar wide enters at the left and leaves at the right.
  const double segment = width() / 3.0;
  // At a width of 200 the segment is 66.7 wide: value 0 puts it at -66.7, just out of sight, 0.5
  // at 66.7, in the middle, and values near 1 bring it close to 200, past the right edge.
  const double x = -segment + (width() + segment) * value_;
  p.fillRect(QRectF(x, 0, segment, height()), AppTheme::brand());
}

void SonarView::showEvent(QShowEvent*) {
  // Cancelling first leaves one timer running even if show events repeat.
  timer_.cancel();
  timer_ = bridge_.runEvery(std::chrono::milliseconds(kTickMs), this, [this] {
    // 1,800 / 30 gives 60 ticks a loop. The 60th wraps to 0, so the value never reaches 1. The
    // elapsed time survives hiding, and the loop goes on from where it stopped.
    elapsedMs_ = (elapsedMs_ + kTickMs) % kSonarPeriodMs;
    setValue(static_cast<double>(elapsedMs_) / kSonarPeriodMs);
  });
}

void SonarView::hideEvent(QHideEvent*) { timer_.cancel(); }

void SonarView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(width() / 2.0, height() / 2.0);
  const double side = std::min(width(), height());
  QColor accent = AppTheme::brand();
  p.setBrush(Qt::NoBrush);
  for (int k = 0; k < 3; ++k) {
    const SonarRing ring = sonarRing(k, value_, side);
    accent.setAlpha(ring.alpha);
    p.setPen(QPen(accent, 2));
    p.drawEllipse(centre, ring.radius, ring.radius);
  }
  // Drawn last so that the icon stays above the rings; small rings still show through the
  // translucent disk.
  p.drawPixmap(QPointF(centre.x() - kDiskRadius, centre.y() - kDiskRadius), iconPixmap_);
}

WizardScanningPlaceholder::WizardScanningPlaceholder(AppStateBridge& bridge, const QString& icon,
                                                     const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("wizard.scanning"));
  setAccessibleName(title);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 36, 24, 36);
  column->setSpacing(spacing::m);
  sonar_ = new SonarView(bridge, icon);
  sonar_->setObjectName(QStringLiteral("wizard.scanning.sonar"));
  column->addWidget(sonar_, 0, Qt::AlignHCenter);
  auto* titleLabel = named(textLabel(title, 14, QFont::DemiBold), QStringLiteral("wizard.scanning.title"));
  titleLabel->setAlignment(Qt::AlignHCenter);
  titleLabel->setWordWrap(true);
  column->addWidget(titleLabel);
  auto* subtitleLabel = named(muted(textLabel(subtitle, 12)), QStringLiteral("wizard.scanning.subtitle"));
  subtitleLabel->setAlignment(Qt::AlignHCenter);
  subtitleLabel->setWordWrap(true);
  column->addWidget(subtitleLabel);
  auto* bar = new ScanBar;
  bar->setAccessibleName(title);
  // The bar has no timer of its own and moves only through this connection.
  connect(sonar_, &SonarView::valueChanged, bar, &ScanBar::setValue);
  column->addWidget(bar, 0, Qt::AlignHCenter);
  column->addStretch(1);
}

}  // namespace corvane::ui
