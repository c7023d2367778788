#include "ui/widgets/scroll_filler.h"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

namespace corvane::ui {

ScrollFiller::ScrollFiller(QScrollArea& scroll, QWidget& list, runtime::EventLoop& loop, std::function<bool()> grow)
    : QObject(&list), scroll_(scroll), list_(list), loop_(loop), grow_(std::move(grow)) {
  QScrollBar* bar = scroll_.verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this] { check(); });
  connect(bar, &QScrollBar::rangeChanged, this, [this] { check(); });
  scroll_.viewport()->installEventFilter(this);
  list_.installEventFilter(this);
}

void ScrollFiller::setPending(bool pending) {
  pending_ = pending;
  check();
}

bool ScrollFiller::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::Show:
      check();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void ScrollFiller::check() {
  // One batch per turn: the paint and the input queued meanwhile come first.
  // The next check waits for the list's new size (its resize, or the scroll
  // range it changes), not for the batch's end (a page that re-reads its
  // list inside `grow` calls setPending): the geometry during and right
  // after a batch is not laid out yet.
  if (growing_ || !pending_ || posted_ || !nearEnd()) return;
  posted_ = true;
  QPointer<ScrollFiller> self(this);
  loop_.post([self] {
    if (!self) return;
    self->posted_ = false;
    if (!self->pending_) return;
    self->growing_ = true;
    const bool more = self->grow_();
    if (!self) return;
    self->growing_ = false;
    self->pending_ = more;
  });
}

bool ScrollFiller::nearEnd() const {
  QWidget* view = scroll_.viewport();
  if (!list_.isVisible() || view->height() <= 0) return false;
  const int bottom = list_.mapTo(view, QPoint(0, list_.height())).y();
  return bottom <= 2 * view->height();
}

}  // namespace corvane::ui
