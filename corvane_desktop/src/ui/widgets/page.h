#pragma once
// Page: the frame of every page of the window. It holds the context (the
// bridge and the seams), re-reads the state on each changed() through
// sync(), and carries the surface background ("page" object name for the
// style sheet, a stable object name of its own for tests and accessibility).
// A page updates its widgets in place in sync(), under a QSignalBlocker so a
// shown value is never written back, and leaves a field being typed in
// alone. GUI thread.
#include <QtCore/QMargins>
#include <QtWidgets/QWidget>

#include "ui/widgets/page_context.h"

class QScrollArea;
class QVBoxLayout;

namespace corvane::ui {

class NoticeBox;

// The scrolling column a page's content stands in: a frameless area that
// sizes its content to its own width and scrolls it down only (no sideways
// bar; the area is no tab stop of its own, the controls inside are), and
// the content on the surface background with a top-aligned column of the
// given margins and gap between its items. The area is named "<prefix>.scroll", the
// content "<prefix>.content" (neither when the prefix is empty).
struct ScrollingColumn {
  QScrollArea* area = nullptr;
  QWidget* content = nullptr;
  QVBoxLayout* column = nullptr;
};
ScrollingColumn makeScrollingColumn(const QString& prefix, QMargins margins, int gap);
// The same area with a column of fixed `width` centred across the content
// (within `margins`), standing the content's full height: a page of one
// narrow column, such as the account pages, which centre it vertically with
// stretches above and below. `column` is that column's layout, with no
// margins and `gap` between its items.
ScrollingColumn makeCentredColumn(const QString& prefix, QMargins margins, int width, int gap);

class Page : public QWidget {
  Q_OBJECT
 public:
  Page(PageContext& context, const QString& objectName, QWidget* parent = nullptr);
  // Re-reads the state into the widgets; the default does nothing.
  virtual void sync() {}
  // Re-reads what a change named; the default re-reads everything (sync()).
  virtual void syncAreas(StateAreas areas) {
    (void)areas;
    sync();
  }

 protected:
  PageContext& context() { return context_; }
  // Fills the page with a scrolling column (makeScrollingColumn) and
  // answers it; once, in the constructor, on a page with no layout yet.
  ScrollingColumn addScrollingColumn(const QString& prefix, QMargins margins, int gap);
  AppState& state() { return context_.bridge.state(); }
  // The page's notice, pinned above its scrolling column (made on first use,
  // object name "<page name>.notice"): what an action could not do and why,
  // shown until dismissed, wherever the column is scrolled.
  NoticeBox& pageNotice();

 private:
  PageContext& context_;
  NoticeBox* notice_ = nullptr;
};

}  // namespace corvane::ui
