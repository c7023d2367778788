#pragma once
// ScrollFiller: grows a long list of widgets inside a scroll area a batch
// per turn of the loop, and only while the end of what is built lies within
// one screen below what the area shows. The page builds its first
// screenful itself, says whether items remain unbuilt (setPending), and
// hands the filler `grow`, which builds the next batch and answers whether
// more remain. Scrolling, a resize or the list moving (a panel opening
// above it) brings the next batches. So a list of a thousand rows costs the
// widgets of what was looked at, and a turn of the loop costs one batch:
// memory, posted events and the time before the next paint do not grow
// with the length of the list. GUI thread; the filler is a child of the
// list and goes with it.
#include <QtCore/QObject>

#include <functional>

#include "services/runtime/event_loop.h"

class QScrollArea;
class QWidget;

namespace corvane::ui {

class ScrollFiller : public QObject {
  Q_OBJECT
 public:
  // `list` is inside `scroll`'s widget.
  ScrollFiller(QScrollArea& scroll, QWidget& list, runtime::EventLoop& loop, std::function<bool()> grow);

  // Whether the list has items it has not built yet; when it has, the next
  // batch comes once the end of the list is near the view.
  void setPending(bool pending);
  bool pending() const { return pending_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void check();
  // The end of the built list lies less than a screen below the view.
  bool nearEnd() const;

  QScrollArea& scroll_;
  QWidget& list_;
  runtime::EventLoop& loop_;
  std::function<bool()> grow_;
  bool pending_ = false;
  bool posted_ = false;
  bool growing_ = false;
};

}  // namespace corvane::ui
