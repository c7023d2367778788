#pragma once
// ScrollFiller: shows a long list of widgets inside a scroll area through a
// window of built items. The list keeps two spacers of its own (topSpacer
// and bottomSpacer, put into the list's layout by the filler) that stand for
// the items not built above and below the window: each item at the height it
// asked for when it was last built (kept once known, per item), and an item
// never built yet at one estimate (`estimate` until the first items are
// measured, then their average, kept until the list's width changes). So the
// scroll range spans every item from the first paint: dragging the thumb to
// the bottom, End (Ctrl+End) or Page Down reach the last item, and Home the
// first. Heights that are kept, not averaged over whatever is built now, make
// the placement converge: building other items never changes where the
// items already measured stand, so a list of rows of different heights comes
// to rest instead of moving its window back and forth for good; and when
// items built above the view turn out taller or shorter than the estimate,
// the view is moved by as much, so the items in view stay where they were.
// The page says how many items there are (setCount) and
// hands the filler `show(first, last)` (a list of up to twice `initial`
// items is shown whole), which makes the layout hold exactly
// the widgets of items [first, last) between the two spacers, in order
// (creating, reusing or deleting as it likes). The window covers what the
// area shows and one screen above and below it (items already built stay
// while within two screens, so small moves rebuild nothing); scrolling, a
// resize or the list moving (a panel opening above it) moves it, once per
// turn of the loop. So a list of a thousand rows costs the widgets of three
// to five screens wherever the view is: memory and the time before the next paint
// do not grow with the length of the list, nor with how far it was
// scrolled (the heights kept are one integer an item). GUI thread; the
// filler is a child of the list and goes with it.
#include <QtCore/QObject>

#include <cstddef>
#include <functional>
#include <vector>

#include "services/runtime/event_loop.h"

class QBoxLayout;
class QScrollArea;
class QWidget;

namespace corvane::ui {

class ScrollFiller : public QObject {
  Q_OBJECT
 public:
  using Show = std::function<void(std::size_t first, std::size_t last)>;

  // `list` is inside `scroll`'s widget and `layout` is its layout. Until the
  // list is laid out, the window is the first `initial` items.
  ScrollFiller(QScrollArea& scroll, QWidget& list, QBoxLayout& layout, runtime::EventLoop& loop,
               std::size_t initial, int estimate, Show show);

  // The number of items changed (or they changed): shows the window again at
  // once (clamped to the new count) and moves it on the next turn when the
  // view calls for it.
  void setCount(std::size_t count);
  std::size_t count() const { return count_; }
  std::size_t first() const { return first_; }
  std::size_t last() const { return last_; }
  // Whether some items are not built now.
  bool pending() const { return first_ > 0 || last_ < count_; }
  // The layout position of item `first()` (items go from here on).
  int firstIndex() const;
  QWidget* topSpacer() const { return top_; }
  QWidget* bottomSpacer() const { return bottom_; }
  // The height item `index` is taken to have: as measured when last built,
  // else the estimate.
  int heightOf(std::size_t index) const;  // with the spacing after it

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void check();
  void place();
  void apply(std::size_t first, std::size_t last);
  void sizeSpacers();
  bool measure();
  // Where item `index` starts below item 0 (the items before it, at their
  // heights), and the item that covers offset `y` (0 above the list, the
  // count below it).
  long long offsetOf(std::size_t index);
  std::size_t itemAt(long long y);
  // Moves the view by how much item `anchor` moved since it started at
  // `was`, so what is in view stays there.
  void keepInView(std::size_t anchor, long long was);

  QScrollArea& scroll_;
  QWidget& list_;
  QBoxLayout& layout_;
  runtime::EventLoop& loop_;
  Show show_;
  QWidget* top_;
  QWidget* bottom_;
  std::size_t initial_;
  std::size_t count_ = 0;
  std::size_t first_ = 0;
  std::size_t last_ = 0;
  int estimate_;
  bool estimateKept_ = false;  // the estimate is the measured average
  int measuredWidth_ = -1;     // the list's width the kept heights are for
  std::vector<int> heights_;   // per item, 0 until measured
  std::vector<long long> offsets_;  // offsetOf for every index, once asked
  bool offsetsStale_ = true;
  bool posted_ = false;
  bool placing_ = false;
  bool atEnd_ = false;  // the view was at the end of its range
};

}  // namespace corvane::ui
