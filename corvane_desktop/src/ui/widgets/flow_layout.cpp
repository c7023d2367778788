/*
 * Places items left to right and wraps them. One walk, arrange(), serves both measuring and
 * placing: heightForWidth() runs it without moving anything and setGeometry() runs it for real, so
 * the promised height and the actual lines agree. The layout owns its items until takeAt() hands
 * one out.
 */
#include "ui/widgets/flow_layout.h"

#include <QtWidgets/QWidget>

#include <algorithm>

namespace corvane::ui {

FlowLayout::FlowLayout(QWidget* parent, int hSpacing, int vSpacing)
    : QLayout(parent), hSpacing_(hSpacing), vSpacing_(vSpacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  // Deletes the layout items; a widget behind an item belongs to its parent widget and is not
  // deleted here.
  for (QLayoutItem* item : items_) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

// Qt walks a layout until it gets null, so an index past the end must answer null.
QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

// The caller owns the item from here on, and later items move down by one index.
QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  return item;
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
  QSize size;
  // Items can stand one per line, so the widest single item sets the minimum width.
  for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  // One line when there is room for it; the height follows the real width.
  int width = 0;
  int height = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize s = item->sizeHint();
    // The gap counts only between items: widths 50 and 30 with a gap of 8 make 88.
    width += s.width() + (width > 0 ? hSpacing_ : 0);
    height = std::max(height, s.height());
  }
  const QMargins m = contentsMargins();
  return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  int x = area.x();
  int y = area.y();
  int lineHeight = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize s = item->sizeHint().boundedTo(QSize(area.width(), QWIDGETSIZE_MAX));
    // QRect::right() is the last pixel inside, hence the + 1. In an area 100 wide with a gap of 8,
    // items of 46 and 46 end at exactly 100 and share a line; a second one of 47 wraps. The first
    // item of a line never wraps, so no line stays empty.
    if (x > area.x() && x + s.width() > area.right() + 1) {
      x = area.x();
      y += lineHeight + vSpacing_;
      lineHeight = 0;
    }
    if (apply) item->setGeometry(QRect(QPoint(x, y), s));
    x += s.width() + hSpacing_;
    lineHeight = std::max(lineHeight, s.height());
  }
  const QMargins m = contentsMargins();
  // The top margin is already part of y; only the bottom one is added.
  return y + lineHeight - rect.y() + m.bottom();
}

}  // namespace corvane::ui
