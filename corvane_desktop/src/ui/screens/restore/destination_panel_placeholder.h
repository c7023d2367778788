#pragma once
// PlaceholderDestinationPanel: stands in for the Restore page's destination
// step (RestoreDestinationPanel) in a build that lacks it, with the same
// constructor and signals: it names the files chosen and offers Back. The
// page uses the real panel whenever its header is present. GUI thread.
#include <QtWidgets/QFrame>

#include "ui/screens/restore/file_restore_request.h"

namespace corvane::ui {

struct PageContext;

class PlaceholderDestinationPanel : public QFrame {
  Q_OBJECT
 public:
  PlaceholderDestinationPanel(PageContext& context, FileRestoreRequest request, QWidget* parent = nullptr);

 signals:
  void backRequested();
  void doneRequested();
  void stepChanged(int step);
};

}  // namespace corvane::ui
