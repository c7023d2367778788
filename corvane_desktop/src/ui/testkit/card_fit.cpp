#include "ui/testkit/card_fit.h"

#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLayout>
#include <QtWidgets/QStyle>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cstdlib>

namespace corvane::ui::testing {

namespace {

// The height one shown item needs at the width it has.
int itemHeight(QLayoutItem* item) {
  if (QWidget* w = item->widget()) {
    const int height = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height();
    return std::max(height, w->minimumHeight());
  }
  if (QLayout* inner = item->layout()) {
    const int width = inner->geometry().width();
    return inner->hasHeightForWidth() ? inner->heightForWidth(width) : inner->sizeHint().height();
  }
  return item->sizeHint().height();
}

// What a layout's shown items ask for: in a column, one below the other
// with the layout's spacing between them (a spacer counts its own height
// and no spacing, as a box layout lays them out); in a row, the tallest.
int neededHeight(QLayout* layout, QWidget* owner) {
  const auto* box = qobject_cast<QBoxLayout*>(layout);
  const bool row = box && (box->direction() == QBoxLayout::LeftToRight || box->direction() == QBoxLayout::RightToLeft);
  int spacing = layout->spacing();
  if (spacing < 0) spacing = owner->style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, owner);
  int needed = 0;
  int shown = 0;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->spacerItem()) {
      if (!row) needed += item->sizeHint().height();
      continue;
    }
    if (item->isEmpty()) continue;
    needed = row ? std::max(needed, itemHeight(item)) : needed + itemHeight(item);
    ++shown;
  }
  if (!row) needed += spacing * std::max(0, shown - 1);
  const QMargins margins = layout->contentsMargins();
  return needed + margins.top() + margins.bottom();
}

bool sameColour(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 &&
         std::abs(qBlue(a) - qBlue(b)) <= 2;
}

struct Band {
  int top = 0;
  int height = 0;
};

// The tallest run of rows inside the card's margins that hold nothing but
// its background (the colour in the middle of its left margin).
Band tallestBlankBand(QWidget* card) {
  const QImage picture = card->grab().toImage();
  const QMargins margins = card->layout() ? card->layout()->contentsMargins() : QMargins(8, 8, 8, 8);
  const int left = std::max(margins.left(), 2);
  const int right = picture.width() - std::max(margins.right(), 2);
  const int top = std::max(margins.top(), 2);
  const int bottom = picture.height() - std::max(margins.bottom(), 2);
  if (right <= left || bottom <= top) return {};
  const QRgb background = picture.pixel(left / 2, picture.height() / 2);
  Band tallest, current;
  for (int y = top; y < bottom; ++y) {
    bool blank = true;
    for (int x = left; x < right && blank; ++x) blank = sameColour(picture.pixel(x, y), background);
    if (!blank) {
      current = {};
      continue;
    }
    if (current.height == 0) current.top = y;
    ++current.height;
    if (current.height > tallest.height) tallest = current;
  }
  return tallest;
}

}  // namespace

QStringList unfittedCards(QWidget* root, int blankBand) {
  QStringList faults;
  for (QWidget* card : root->findChildren<QWidget*>()) {
    if (!card->property("card").toBool() || !card->isVisibleTo(root) || !card->layout()) continue;
    const int needed = neededHeight(card->layout(), card);
    const Band band = tallestBlankBand(card);
    // A few pixels of rounding between the layout's sums and ours.
    if (card->height() <= needed + 6 && band.height <= blankBand) continue;
    faults << QStringLiteral("%1: %2 px tall, its content needs %3 px; %4 px blank rows at %5")
                  .arg(card->objectName())
                  .arg(card->height())
                  .arg(needed)
                  .arg(band.height)
                  .arg(band.top);
  }
  return faults;
}

}  // namespace corvane::ui::testing
