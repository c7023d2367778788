/*
 * Draws clickable cards and flows them into rows, with heights that depend on the width they are
 * given. ServerCardGrid::place holds the whole flow: the height queries call it to measure only,
 * and resizeEvent calls it to move the cards, so the height reported and the layout drawn cannot
 * drift apart. Each card's height is computed apart from its painting, out of the same fixed
 * distances, so a change in one needs the same change in the other.
 */
#include "ui/screens/server_backup/server_card_grid.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>

#include "ui/screens/server_backup/server_tab_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {
constexpr int kGap = 16;
constexpr int kPad = 16;
}  // namespace

WorkloadCard::WorkloadCard(const QString& objectName, const QString& icon, const QString& title,
                           const QString& description, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), title_(title), description_(description) {
  setObjectName(objectName);
  setText(title);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(title);
  setAccessibleDescription(description);
}

void WorkloadCard::setStatus(bool ready, const QString& notReadyText) {
  // An unchanged status costs no repaint. Below, both members are stored before statusText() is
  // called, since it reads them.
  if (ready == ready_ && notReadyText == notReady_) return;
  ready_ = ready;
  notReady_ = notReadyText;
  setAccessibleDescription(description_ + QStringLiteral(" ") + statusText());
  update();
}

QString WorkloadCard::statusText() const { return ready_ ? QStringLiteral("Ready") : notReady_; }

QSize WorkloadCard::sizeHint() const { return {360, heightForWidth(360)}; }

int WorkloadCard::heightForWidth(int width) const {
  const QFontMetrics body(AppTheme::font(12));
  const int textWidth = std::max(40, width - 2 * kPad);
  const int descHeight = body.boundingRect(QRect(0, 0, textWidth, 1000), Qt::TextWordWrap, description_).height();
  return kPad + 28 + 10 + descHeight + 12 + 22 + kPad;
}

void WorkloadCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in on each side puts a 1 px outline on pixel centres, so it stays sharp and is
  // not cut off at the widget's edge.
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(hasFocus() ? AppTheme::brand() : AppTheme::border(), hasFocus() ? 1.5 : 1));
  p.setBrush(underMouse() ? AppTheme::surface() : QColor(Qt::white));
  p.drawRoundedRect(frame, 12, 12);
  int y = kPad;
  p.drawPixmap(kPad, y, iconPixmap(icon_, 28, AppTheme::brand()));
  p.setPen(AppTheme::ink());
  p.setFont(AppTheme::font(15, QFont::Bold));
  // 38 is the 28 px icon and a 10 px gap; 24 is the 20 px chevron and a 4 px gap. The 62 in the
  // elide width is their sum.
  p.drawText(QRect(kPad + 38, y, width() - kPad * 2 - 38 - 24, 28), Qt::AlignVCenter | Qt::AlignLeft,
             QFontMetrics(p.font()).elidedText(title_, Qt::ElideRight, width() - kPad * 2 - 62));
  p.drawPixmap(width() - kPad - 20, y + 4, iconPixmap(QStringLiteral("chevron_right"), 20, AppTheme::muted()));
  y += 28 + 10;
  p.setPen(AppTheme::muted());
  p.setFont(AppTheme::font(12));
  // 34 is the gap of 12 and the badge line of 22 counted in heightForWidth, so the description
  // gets just the height measured for it.
  const QRect desc(kPad, y, width() - 2 * kPad, height() - y - kPad - 34);
  p.drawText(desc, Qt::TextWordWrap | Qt::AlignTop | Qt::AlignLeft, description_);
  const QColor colour = ready_ ? AppTheme::success() : AppTheme::muted();
  const int badgeY = height() - kPad - 20;
  p.drawPixmap(kPad, badgeY + 2, iconPixmap(ready_ ? QStringLiteral("check_circle") : QStringLiteral("info"), 16, colour));
  p.setPen(colour);
  p.setFont(AppTheme::font(12, QFont::DemiBold));
  p.drawText(QRect(kPad + 22, badgeY, width() - 2 * kPad - 22, 20), Qt::AlignVCenter | Qt::AlignLeft, statusText());
}

ServerCardGrid::ServerCardGrid(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The grid becomes the card's Qt parent and so deletes it; cards_ holds plain pointers in the
// order shown. Positions are set in resizeEvent, not here.
void ServerCardGrid::addCard(WorkloadCard* card) {
  card->setParent(this);
  cards_.push_back(card);
  updateGeometry();
}

// At width 736 a card is 360 wide: the first sits at x 0, the second at 376, and the third would
// start at 752 and so wraps. A row is as tall as its tallest card. Without cards the height is 0.
int ServerCardGrid::place(int width, bool move) const {
  const int cardWidth = serverCardWidth(width);
  int x = 0, y = 0, rowHeight = 0;
  for (WorkloadCard* card : cards_) {
    const int h = card->heightForWidth(cardWidth);
    // The x > 0 test lets a card wider than the grid (280 in a grid of 200) stay at the start of
    // its row instead of leaving an empty row above it.
    if (x > 0 && x + cardWidth > width) {
      x = 0;
      y += rowHeight + kGap;
      rowHeight = 0;
    }
    if (move) card->setGeometry(x, y, cardWidth, h);
    rowHeight = std::max(rowHeight, h);
    x += cardWidth + kGap;
  }
  return y + rowHeight;
}

int ServerCardGrid::heightForWidth(int width) const { return place(width, false); }

QSize ServerCardGrid::sizeHint() const { return {736, heightForWidth(736)}; }

void ServerCardGrid::resizeEvent(QResizeEvent*) {
  const int h = place(width(), true);
  // A new minimum height can bring another resize; comparing first lets that settle.
  if (minimumHeight() != h) setMinimumHeight(h);
}

}  // namespace corvane::ui
