/*
 * Shows a home widget with a stack of pushed pages over it and a message bar along the bottom. The
 * stacked widget keeps the home at index 0 and the pushed frames above it in the order of pushed_,
 * so its last index is the page on top. Every way of closing a page goes through closeAt(), which
 * tells the page's opener. The message bar is outside the layout: it is placed by hand, and a
 * bottom margin makes room for it.
 */
#include "ui/app/page_host.h"

#include <QtCore/QEvent>
#include <QtWidgets/QHBoxLayout>

#include <algorithm>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/platform/presenter.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/message_bar.h"

namespace corvane::ui {

PageHost::PageHost(AppStateBridge& bridge, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pageHost"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  stack_ = new QStackedWidget;
  layout->addWidget(stack_, 1);
  // The bar sits under the page: while it shows, the page ends above it, so it
  // never covers the page's last buttons (a footer or a scroll area's end).
  messageBar_ = new MessageBar(bridge, this);
  // The bar shows and hides itself, so the host watches its events to place it and to give the
  // room back.
  messageBar_->installEventFilter(this);
}

void PageHost::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeMessageBar();
}

bool PageHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == messageBar_ && event->type() == QEvent::Show) {
    placeMessageBar();
    messageBar_->raise();
  } else if (watched == messageBar_ && event->type() == QEvent::Hide) {
    layout()->setContentsMargins(0, 0, 0, 0);
  }
  return QWidget::eventFilter(watched, event);
}

void PageHost::placeMessageBar() {
  const int width = std::min(this->width() - 2 * spacing::xl, 720);
  // heightForWidth() is not positive when the height does not depend on the width; the size hint
  // is used then.
  const int height = messageBar_->heightForWidth(width) > 0 ? messageBar_->heightForWidth(width)
                                                             : messageBar_->sizeHint().height();
  // Centred at the bottom: in a host 1120 wide, a bar at its full 720 starts at x = 200.
  messageBar_->setGeometry((this->width() - width) / 2, this->height() - height - spacing::l, width, height);
  // Only a visible bar takes room, so resizing with the bar hidden leaves the page its full
  // height.
  if (messageBar_->isVisible()) layout()->setContentsMargins(0, 0, 0, height + 2 * spacing::l);
}

PageHost::~PageHost() {
  // Pushed pages hear that they closed, even when the window goes.
  closeAllPushed();
}

void PageHost::setHome(QWidget* home) {
  // Pages marked to outlive a change of home stay open; the others close, and their callbacks run,
  // while the old home still exists.
  closeAllPushed(true);
  QWidget* old = home_;
  home_ = home;
  // The new home goes in at index 0 and the current widget is set before the old home is removed.
  // The host owns the home and deletes the old one at once, so callers must not keep using it.
  stack_->insertWidget(0, home);
  if (pushed_.empty()) stack_->setCurrentWidget(home);
  else stack_->setCurrentWidget(pushed_.back().frame);
  if (old) {
    stack_->removeWidget(old);
    delete old;
  }
}

// Puts the page in a frame under a title bar and takes ownership of it through the layout. The
// object name, the "noBackButton" property and the bar's actions are read once here, so they must
// be set before the call; only the window title is followed afterwards.
void PageHost::push(QWidget* page, const QString& title, std::function<void()> onClosed) {
  auto* frame = new QWidget;
  frame->setObjectName(QStringLiteral("pushed.") + page->objectName());
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("appBar"));
  bar->setStyleSheet(QStringLiteral("QWidget#appBar { background: white; border-bottom: 1px solid %1; }")
                         .arg(AppTheme::border().name()));
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(spacing::s, spacing::s, spacing::l, spacing::s);
  auto* back = new QToolButton;
  back->setObjectName(QStringLiteral("appBar.back"));
  back->setAccessibleName(QStringLiteral("Back"));
  back->setIcon(QIcon(iconPixmap(QStringLiteral("arrow_back"), 22, AppTheme::ink())));
  back->setAutoRaise(true);
  connect(back, &QToolButton::clicked, this, [this] { pop(); });
  barLayout->addWidget(back);
  // A page that is left only through its own buttons hides the way back.
  if (page->property("noBackButton").toBool()) back->hide();
  auto* label = named(textLabel(page->windowTitle().isEmpty() ? title : page->windowTitle(), 18, QFont::DemiBold),
                      QStringLiteral("appBar.title"));
  label->setMinimumWidth(0);
  // The title's own width is ignored, so a long title is cut off instead of widening the window.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  connect(page, &QWidget::windowTitleChanged, label, [label](const QString& text) { label->setText(text); });
  barLayout->addWidget(label, 1);
  if (auto* actions = page->property(kAppBarActions).value<QWidget*>()) barLayout->addWidget(actions);
  layout->addWidget(bar);
  layout->addWidget(page, 1);
  stack_->addWidget(frame);
  stack_->setCurrentWidget(frame);
  pushed_.push_back({frame, std::move(onClosed)});
}

bool PageHost::pop() {
  if (pushed_.empty()) return false;
  closeAt(pushed_.size() - 1);
  return true;
}

// Accepts the frame, the page or any widget inside it, and searches from the top. Returns false
// when no pushed page holds it.
bool PageHost::closePage(QWidget* page) {
  for (std::size_t i = pushed_.size(); i-- > 0;) {
    if (pushed_[i].frame == page || pushed_[i].frame->isAncestorOf(page)) {
      closeAt(i);
      return true;
    }
  }
  return false;
}

// The entry leaves pushed_ before its callback runs, so the callback sees the stack without the
// closed page and may push or close others. The frame is deleted later because the call can come
// from its own back button.
void PageHost::closeAt(std::size_t index) {
  Pushed closed = std::move(pushed_[index]);
  pushed_.erase(pushed_.begin() + static_cast<std::ptrdiff_t>(index));
  stack_->removeWidget(closed.frame);
  closed.frame->deleteLater();
  // Shows whatever is now on top, so closing a page in the middle leaves the top one showing.
  stack_->setCurrentIndex(stack_->count() - 1);
  if (closed.onClosed) closed.onClosed();
}

void PageHost::closeAllPushed(bool keepMarked) {
  for (std::size_t i = pushed_.size(); i-- > 0;) {
    // A callback may close further pages: with three pushed, if closing index 2 also closes index
    // 1, one is left and index 1 must be skipped.
    if (i >= pushed_.size()) continue;
    const bool keep = keepMarked && [&] {
      // The page is a direct child of its frame, so the mark is found without searching its
      // contents.
      for (QWidget* w : pushed_[i].frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (w->property("keepOverNewHome").toBool()) return true;
      }
      return false;
    }();
    if (!keep) closeAt(i);
  }
}

}  // namespace corvane::ui
