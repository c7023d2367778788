#include "ui/widgets/status_badge.h"

#include <QtCore/QHash>
#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>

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

namespace {

// The pill's size for a label. Widths are remembered per label: a table of
// statuses sizes many badges of few labels.
QSize pillSize(const QString& label) {
  static QHash<QString, int> widths;
  auto it = widths.constFind(label);
  if (it == widths.constEnd()) {
    if (widths.size() > 256) widths.clear();  // statuses shown as themselves could grow it without end
    it = widths.insert(label, QFontMetrics(labelFont()).horizontalAdvance(label));
  }
  const int text = *it;
  return {kPadX + kIcon + (text > 0 ? kGap + text : 0) + kPadX, kHeight};
}

}  // namespace

void StatusBadge::setStatus(const QString& status) {
  if (initialised_ && status == status_) return;
  const bool first = !initialised_;
  initialised_ = true;
  status_ = status;
  StatusLook look = statusLook(status, table_);
  if (!first && look.label == look_.label && look.colour == look_.colour && look.icon == look_.icon) return;
  const bool newLabel = first || look.label != look_.label;
  look_ = std::move(look);
  pill_ = QPixmap();
  if (newLabel) {
    setAccessibleName(QStringLiteral("Status: ") + look_.label);
    setToolTip(look_.label);
  }
  const QSize size = pillSize(look_.label);
  if (size != size_) {
    size_ = size;
    updateGeometry();
  }
  update();
}

namespace {

// The pill of one look at one pixel ratio, drawn once: a table of statuses
// repaints many badges of few looks, and shaping their text on every paint
// is what would cost.
// A look at a pixel ratio, compared without building a text: a change of
// status fetches a pill for each badge that changed.
struct PillKey {
  QString label;
  QRgb colour;  // as the pill draws it: red, green and blue
  QString icon;
  qreal ratio;
  bool operator==(const PillKey& o) const {
    return colour == o.colour && ratio == o.ratio && label == o.label && icon == o.icon;
  }
};

size_t qHash(const PillKey& key, size_t seed = 0) {
  return qHashMulti(seed, key.label, key.colour, key.icon, key.ratio);
}

QPixmap pillPixmap(const StatusLook& look, QSize size, qreal ratio) {
  static QHash<PillKey, QPixmap> cache;
  const PillKey key{look.label, look.colour.rgb() & 0xffffffu, look.icon, ratio};
  if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
  QPixmap pm(size * ratio);
  pm.setDevicePixelRatio(ratio);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = look.colour;
  fill.setAlphaF(0.10f);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(0, 0, size.width(), kHeight), kHeight / 2.0, kHeight / 2.0);
  p.setPen(look.colour);
  p.setFont(glyphFont());
  p.drawText(QRect(kPadX, (kHeight - kIcon) / 2, kIcon, kIcon), Qt::AlignCenter, iconGlyph(look.icon));
  if (!look.label.isEmpty()) {
    p.setFont(labelFont());
    p.drawText(QRect(kPadX + kIcon + kGap, 0, size.width(), kHeight), Qt::AlignLeft | Qt::AlignVCenter, look.label);
  }
  p.end();
  if (cache.size() > 256) cache.clear();  // statuses shown as themselves could grow it without end
  cache.insert(key, pm);
  return pm;
}

}  // namespace

void StatusBadge::paintEvent(QPaintEvent*) {
  const qreal ratio = devicePixelRatioF();
  if (pill_.isNull() || pillRatio_ != ratio) {
    pill_ = pillPixmap(look_, size_, ratio);
    pillRatio_ = ratio;
  }
  QPainter p(this);
  p.drawPixmap(0, 0, pill_);
}

}  // namespace corvane::ui
