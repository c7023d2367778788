#include "ui/widgets/scroll_filler.h"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <cmath>

namespace corvane::ui {

namespace {

QWidget* spacer(const char* name) {
  auto* w = new QWidget;
  w->setObjectName(QString::fromLatin1(name));
  w->setAttribute(Qt::WA_TransparentForMouseEvents);
  w->setFixedHeight(0);
  w->hide();
  return w;
}

}  // namespace

ScrollFiller::ScrollFiller(QScrollArea& scroll, QWidget& list, QBoxLayout& layout, runtime::EventLoop& loop,
                           std::size_t initial, int estimate, Show show)
    : QObject(&list),
      scroll_(scroll),
      list_(list),
      layout_(layout),
      loop_(loop),
      show_(std::move(show)),
      top_(spacer("scrollFiller.above")),
      bottom_(spacer("scrollFiller.below")),
      initial_(std::max<std::size_t>(1, initial)),
      estimate_(std::max(1, estimate)) {
  layout_.addWidget(top_);
  layout_.addWidget(bottom_);
  QScrollBar* bar = scroll_.verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    atEnd_ = value >= bar->maximum() && bar->maximum() > 0;
    check();
  });
  // A view at the list's end stays there when the spacers' measured heights
  // change the range (the last item stays in view).
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (atEnd_ && last_ == count_ && bar->value() != maximum) bar->setValue(maximum);
    check();
  });
  scroll_.viewport()->installEventFilter(this);
  scroll_.installEventFilter(this);
  // A click on the page's background gives the area the keys (End, Home,
  // Page Down) that no widget inside takes.
  if (scroll_.focusPolicy() == Qt::NoFocus) scroll_.setFocusPolicy(Qt::ClickFocus);
  list_.installEventFilter(this);
}

int ScrollFiller::firstIndex() const { return layout_.indexOf(top_) + 1; }

void ScrollFiller::setCount(std::size_t count) {
  // A few items that came keep the window's items built (the window grows
  // by as many, at most a first screenful: a list loaded whole is not built
  // whole); the next placement trims what lies far from the view.
  const std::size_t grown = count > count_ ? std::min(count - count_, initial_) : 0;
  count_ = count;
  // Items that stay keep the heights measured for their places; a changed
  // item is measured again once built.
  heights_.resize(count_, 0);
  offsetsStale_ = true;
  std::size_t first = std::min(first_, count_);
  std::size_t last = std::min(last_ + grown, count_);
  // A list that grew from (nearly) nothing starts with its first screenful.
  if (last - first < initial_) last = std::min(count_, first + initial_);
  // A short list (two first screenfuls at most) is built whole.
  if (count_ <= 2 * initial_) {
    first = 0;
    last = count_;
  }
  apply(first, last);
  check();
}

void ScrollFiller::apply(std::size_t first, std::size_t last) {
  placing_ = true;
  show_(first, last);
  first_ = first;
  last_ = last;
  sizeSpacers();
  placing_ = false;
}

int ScrollFiller::heightOf(std::size_t index) const {
  return index < heights_.size() && heights_[index] > 0 ? heights_[index] : estimate_;
}

long long ScrollFiller::offsetOf(std::size_t index) {
  if (offsetsStale_) {
    offsets_.assign(count_ + 1, 0);
    for (std::size_t i = 0; i < count_; ++i) offsets_[i + 1] = offsets_[i] + heightOf(i);
    offsetsStale_ = false;
  }
  return offsets_[std::min(index, count_)];
}

std::size_t ScrollFiller::itemAt(long long y) {
  offsetOf(0);  // the offsets up to date
  // The items that end at or above `y` come before the one that covers it.
  const auto ends = offsets_.begin() + 1;
  return static_cast<std::size_t>(std::upper_bound(ends, offsets_.end(), y) - ends);
}

void ScrollFiller::sizeSpacers() {
  // The layout puts its spacing between a spacer and the first item after
  // it: the spacer is that much shorter.
  const int gap = std::max(0, layout_.spacing());
  auto size = [&](QWidget* w, long long span, bool any) {
    const int h = static_cast<int>(std::clamp<long long>(span - gap, 0, QWIDGETSIZE_MAX / 2));
    if (w->height() != h || w->minimumHeight() != h) w->setFixedHeight(h);
    w->setVisible(any);
  };
  size(top_, offsetOf(first_), first_ > 0);
  size(bottom_, offsetOf(count_) - offsetOf(last_), last_ < count_);
}

bool ScrollFiller::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::Show:
      check();
      break;
    case QEvent::KeyPress:
      // Keys the focused widget left alone reach the area: End and Home
      // (with Ctrl or not) go to the list's ends; Page Up and Down are the
      // area's own.
      if (watched == &scroll_) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const auto mods = key->modifiers() & ~(Qt::KeypadModifier | Qt::ControlModifier);
        if (mods == Qt::NoModifier && (key->key() == Qt::Key_End || key->key() == Qt::Key_Home)) {
          scroll_.verticalScrollBar()->triggerAction(key->key() == Qt::Key_End ? QScrollBar::SliderToMaximum
                                                                               : QScrollBar::SliderToMinimum);
          return true;
        }
      }
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void ScrollFiller::check() {
  // Once per turn: the geometry during and right after a change of the
  // window is not laid out yet, and the paint and the input queued
  // meanwhile come first.
  if (placing_ || posted_) return;
  posted_ = true;
  QPointer<ScrollFiller> self(this);
  loop_.post([self] {
    if (!self) return;
    self->posted_ = false;
    self->place();
  });
}

bool ScrollFiller::measure() {
  if (last_ <= first_) return false;
  // The heights the built items ask for at the list's width, not where a
  // layout pass left them: after each change of the window the list is laid
  // out once in the height it had before (its items stretched or squeezed)
  // and again once the page around it has followed, and the window's turn
  // may come between the two.
  const int width = list_.width();
  bool changed = false;
  if (width != measuredWidth_) {
    // Items wrap otherwise at another width: what was kept is for the old one.
    std::fill(heights_.begin(), heights_.end(), 0);
    estimateKept_ = false;
    measuredWidth_ = width;
    changed = true;
  }
  const int gap = std::max(0, layout_.spacing());
  long long span = 0;
  int measured = 0;
  for (std::size_t i = first_; i < last_; ++i) {
    QLayoutItem* item = layout_.itemAt(firstIndex() + static_cast<int>(i - first_));
    if (!item || item->isEmpty()) continue;
    const int h = std::max(1, (item->hasHeightForWidth() && width > 0 ? item->heightForWidth(width)
                                                                      : item->sizeHint().height()) + gap);
    span += h;
    ++measured;
    if (heights_[i] != h) {
      heights_[i] = h;
      changed = true;
    }
  }
  // Items never built stand at the first measured items' average, kept from
  // then on: an estimate that followed whatever is built now would move
  // every item after them at each move of the window, and the window with
  // them.
  if (!estimateKept_ && measured > 0) {
    estimate_ = std::max(1, static_cast<int>(std::llround(static_cast<double>(span) / measured)));
    estimateKept_ = true;
    changed = true;
  }
  if (changed) offsetsStale_ = true;
  return changed;
}

void ScrollFiller::keepInView(std::size_t anchor, long long was) {
  const long long moved = offsetOf(anchor) - was;
  // At the list's end the view stays at the end (rangeChanged sees to it).
  if (moved == 0 || atEnd_) return;
  QScrollBar* bar = scroll_.verticalScrollBar();
  bar->setValue(static_cast<int>(std::clamp<long long>(bar->value() + moved, 0, QWIDGETSIZE_MAX)));
}

void ScrollFiller::place() {
  QWidget* view = scroll_.viewport();
  if (!list_.isVisible() || view->height() <= 0) return;
  const bool remeasured = measure();
  // Where item 0 starts, in the view's coordinates: the top of the list's
  // items. Item i starts offsetOf(i) below it, by the spacers'
  // construction (the top spacer stands for the items before the window at
  // exactly their heights), so the window is found from where the list is,
  // never from where built items stand: those lag a layout pass behind every
  // change of the window, and while the window is empty only hidden rows of
  // the pool are there, whose places are long out of date. Reading them sent
  // the window off the view for good under a quick wheel.
  const int start = list_.mapTo(view, QPoint(0, layout_.contentsMargins().top())).y();
  const long long screen = view->height();
  // Built: what lies from a screen above the view to a screen below it.
  // Kept once built: what lies within two screens of it, so a small move or
  // a change of the list does not rebuild cards at the window's edges.
  const auto through = [&](long long y) { return std::min(count_, itemAt(y) + 1); };
  const std::size_t needFirst = itemAt(-screen - start);
  const std::size_t needLast = std::max(needFirst, through(2 * screen - start));
  const std::size_t keepFirst = itemAt(-2 * screen - start);
  const std::size_t keepLast = std::max(keepFirst, through(3 * screen - start));
  // A short list (two first screenfuls at most) is built whole.
  if (count_ <= 2 * initial_) {
    if (first_ != 0 || last_ != count_) apply(0, count_);
    return;
  }
  const bool firstFits = first_ >= keepFirst && first_ <= needFirst;
  const bool lastFits = last_ <= keepLast && last_ >= needLast;
  const bool overlaps = last_ > first_ && first_ < needLast && last_ > needFirst;
  const std::size_t first = firstFits && overlaps ? first_ : needFirst;
  const std::size_t last = lastFits && overlaps ? last_ : std::max(first, needLast);
  if (first != first_ || last != last_) {
    // The item at the view's top, and where it starts: items built above it
    // take their own heights in place of the estimate, and the view follows.
    const std::size_t anchor = itemAt(-start);
    const long long was = offsetOf(anchor);
    apply(first, last);
    if (measure()) {
      sizeSpacers();
      keepInView(anchor, was);
    }
  } else if (remeasured) {
    sizeSpacers();
  }
}

}  // namespace corvane::ui
