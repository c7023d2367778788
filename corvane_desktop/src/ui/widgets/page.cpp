/*
 * Connects a page to the state and builds the scrolling frames that pages stand in. Each change
 * the bridge reports goes to syncAreas(), and from there to sync() unless a page overrides it.
 * Both column builders start from scrollingArea(), add their own layout, and only then hand the
 * content to the scroll area.
 */
#include "ui/widgets/page.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/widgets/notice_box.h"

namespace corvane::ui {

Page::Page(PageContext& context, const QString& name, QWidget* parent) : QWidget(parent), context_(context) {
  setObjectName(name);
  setProperty("page", true);
  setAttribute(Qt::WA_StyledBackground);
  setAutoFillBackground(true);
  // The virtual call happens when the signal arrives, so it reaches the derived page's override.
  // Nothing is synced here, since a call from this constructor could not reach it. The connection
  // ends with the page.
  connect(&context_.bridge, &AppStateBridge::changed, this, [this](StateAreas areas) { syncAreas(areas); });
}

NoticeBox& Page::pageNotice() {
  if (!notice_) {
    // Takes the page's side and top margins but none at the bottom, where the column follows with
    // its own.
    notice_ = new NoticeBox(objectName() + QStringLiteral(".notice"),
                            QMargins(spacing::page.left(), spacing::page.top(), spacing::page.right(), 0), this);
    // Above the scrolling area, so it is in view however far the page is scrolled.
    if (auto* outer = qobject_cast<QVBoxLayout*>(layout())) outer->insertWidget(0, notice_);
  }
  return *notice_;
}

ScrollingColumn Page::addScrollingColumn(const QString& prefix, QMargins margins, int gap) {
  // Becomes the page's own layout, the one pageNotice() later looks for to insert the notice at
  // the top.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  ScrollingColumn frame = makeScrollingColumn(prefix, margins, gap);
  outer->addWidget(frame.area);
  return frame;
}

namespace {

// The frameless area and its content on the surface background, before the
// content has its layout.
ScrollingColumn scrollingArea(const QString& prefix) {
  ScrollingColumn frame;
  frame.area = new QScrollArea;
  frame.area->setFrameShape(QFrame::NoFrame);
  frame.area->setWidgetResizable(true);
  frame.area->setFocusPolicy(Qt::NoFocus);
  frame.area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  frame.content = new QWidget;
  frame.content->setProperty("page", true);
  frame.content->setAttribute(Qt::WA_StyledBackground);
  if (!prefix.isEmpty()) {
    frame.area->setObjectName(prefix + QStringLiteral(".scroll"));
    frame.content->setObjectName(prefix + QStringLiteral(".content"));
  }
  return frame;
}

}  // namespace

ScrollingColumn makeScrollingColumn(const QString& prefix, QMargins margins, int gap) {
  ScrollingColumn frame = scrollingArea(prefix);
  frame.column = new QVBoxLayout(frame.content);
  frame.column->setContentsMargins(margins);
  frame.column->setSpacing(gap);
  // The content is stretched to at least the height of the area; without this a short page's items
  // would spread out over it.
  frame.column->setAlignment(Qt::AlignTop);
  // A scroll area needs the content's layout in place before setWidget(), otherwise the content
  // would not be visible. It owns the content from here on.
  frame.area->setWidget(frame.content);
  return frame;
}

ScrollingColumn makeCentredColumn(const QString& prefix, QMargins margins, int width, int gap) {
  ScrollingColumn frame = scrollingArea(prefix);
  auto* row = new QHBoxLayout(frame.content);
  row->setContentsMargins(margins);
  auto* holder = new QWidget;
  holder->setFixedWidth(width);
  frame.column = new QVBoxLayout(holder);
  // The margins sit on the row outside, so the column keeps the full fixed width.
  frame.column->setContentsMargins(0, 0, 0, 0);
  frame.column->setSpacing(gap);
  // Equal stretches on both sides centre the holder: a column of 400 in a row of 1000 leaves 300
  // on each side.
  row->addStretch(1);
  row->addWidget(holder);
  row->addStretch(1);
  frame.area->setWidget(frame.content);
  return frame;
}

}  // namespace corvane::ui
