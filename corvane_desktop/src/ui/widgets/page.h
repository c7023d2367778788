#pragma once
// Page: the frame of every page of the window. It holds the context (the
// bridge and the seams), re-reads the state on each changed() through
// sync(), and carries the surface background ("page" object name for the
// style sheet, a stable object name of its own for tests and accessibility).
// A page updates its widgets in place in sync(), under a QSignalBlocker so a
// shown value is never written back, and leaves a field being typed in
// alone. GUI thread.
#include <QtWidgets/QWidget>

#include "ui/widgets/page_context.h"

namespace corvane::ui {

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
  AppState& state() { return context_.bridge.state(); }

 private:
  PageContext& context_;
};

}  // namespace corvane::ui
