#include "ui/widgets/status_badge.h"

#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>

#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

constexpr int kIcon = 14;
constexpr int kPadX = 8;
constexpr int kGap = 4;
constexpr int kHeight = 22;

QFont labelFont() {
  static const QFont font = AppTheme::font(12, QFont::DemiBold);
  return font;
}

QFont glyphFont() {
  static const QFont font = [] {
    QFont f(AppTheme::iconFamily());
    f.setPixelSize(kIcon);
    return f;
  }();
  return font;
}

}  // namespace

StatusLook statusLook(const QString& status, StatusTable table) {
  if (table == StatusTable::reports) {
    if (status == QLatin1String("success")) return {QStringLiteral("Successful"), AppTheme::success(), "check_circle"};
    if (status == QLatin1String("warning")) return {QStringLiteral("Warning"), AppTheme::warning(), "warning"};
    if (status == QLatin1String("failed")) return {QStringLiteral("Failed"), AppTheme::error(), "error"};
    return {status, AppTheme::muted(), "help_outline"};
  }
  if (status == QLatin1String("completed") || status == QLatin1String("success"))
    return {QStringLiteral("Success"), AppTheme::success(), "check_circle"};
  if (status == QLatin1String("running")) return {QStringLiteral("Running"), AppTheme::brand(), "sync"};
  if (status == QLatin1String("queued")) return {QStringLiteral("Queued"), AppTheme::warning(), "schedule"};
  if (status == QLatin1String("failed") || status == QLatin1String("error"))
    return {QStringLiteral("Failed"), AppTheme::error(), "error"};
  if (status == QLatin1String("cancelled")) return {QStringLiteral("Cancelled"), AppTheme::muted(), "cancel"};
  if (status == QLatin1String("idle")) return {QStringLiteral("Idle"), AppTheme::muted(), "remove_circle_outline"};
  return {status, AppTheme::muted(), "help_outline"};
}

StatusBadge::StatusBadge(const QString& status, StatusTable table, QWidget* parent) : QWidget(parent), table_(table) {
  setObjectName(QStringLiteral("statusBadge"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setStatus(status);
}

void StatusBadge::setStatus(const QString& status) {
  if (initialised_ && status == status_) return;
  initialised_ = true;
  status_ = status;
  look_ = statusLook(status, table_);
  setAccessibleName(QStringLiteral("Status: ") + look_.label);
  setToolTip(look_.label);
  updateGeometry();
  update();
}

QSize StatusBadge::sizeHint() const {
  const int text = QFontMetrics(labelFont()).horizontalAdvance(look_.label);
  return {kPadX + kIcon + (text > 0 ? kGap + text : 0) + kPadX, kHeight};
}

void StatusBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF pill(0, 0, sizeHint().width(), kHeight);
  QColor fill = look_.colour;
  fill.setAlphaF(0.10f);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(pill, kHeight / 2.0, kHeight / 2.0);
  p.setPen(look_.colour);
  p.setFont(glyphFont());
  p.drawText(QRect(kPadX, (kHeight - kIcon) / 2, kIcon, kIcon), Qt::AlignCenter, iconGlyph(look_.icon));
  if (!look_.label.isEmpty()) {
    p.setFont(labelFont());
    p.drawText(QRect(kPadX + kIcon + kGap, 0, width(), kHeight), Qt::AlignLeft | Qt::AlignVCenter, look_.label);
  }
}

}  // namespace corvane::ui
