/*
 * Sizes and paints a row of tags from one stored list. setPills swaps the list, then asks the
 * layout for a new size and the widget for a repaint. sizeHint and paintEvent both measure through
 * pillWidth, so the space reserved matches the space painted.
 */
#include "ui/screens/reports/pills.h"

#include <QtGui/QPainter>

#include "ui/theme/app_theme.h"

namespace corvane::ui {

namespace {
constexpr int kHeight = 22;
constexpr int kPadding = 9;
constexpr int kGap = 4;
}  // namespace

Pills::Pills(QWidget* parent) : QWidget(parent) {
  setFont(AppTheme::font(12, QFont::DemiBold));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Pills::setPills(std::vector<Pill> pills) {
  if (pills == pills_) return;
  pills_ = std::move(pills);
  setAccessibleName(texts().join(QStringLiteral(", ")));
  updateGeometry();
  update();
}

QStringList Pills::texts() const {
  QStringList out;
  for (const Pill& p : pills_) out << p.text;
  return out;
}

int Pills::pillWidth(const QString& text) const { return fontMetrics().horizontalAdvance(text) + 2 * kPadding; }

QSize Pills::sizeHint() const {
  int width = 0;
  // The gap is added only once width is above 0, so pills of 40 and 30 px give 40 + 30 + 4 = 74,
  // with no gap at either end.
  for (const Pill& p : pills_) width += pillWidth(p.text) + (width > 0 ? kGap : 0);
  return {width, kHeight};
}

void Pills::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const int top = (height() - kHeight) / 2;
  int x = 0;
  for (const Pill& p : pills_) {
    const int w = pillWidth(p.text);
    QColor fill = p.colour;
    fill.setAlpha(26);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(x, top, w, kHeight), kHeight / 2.0, kHeight / 2.0);
    painter.setPen(p.colour);
    painter.drawText(QRect(x, top, w, kHeight), Qt::AlignCenter, p.text);
    x += w + kGap;
  }
}

}  // namespace corvane::ui
