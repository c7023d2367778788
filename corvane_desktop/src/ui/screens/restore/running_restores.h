#pragma once
// RunningRestores: the restores this window runs (AppState::activeRestores),
// one row each with its set, how far it is and a "Cancel restore" button
// that asks "Cancel running restore?" before AppState::cancelRestore. A run
// goes on when the page that started it is left; this list is how a new
// Restore page still offers its cancel. Rows are rebuilt only when the jobs
// change, and their progress text is updated in place. Hidden while none
// runs. Object names "restore.running", rows "restore.running.<job id>".
// GUI thread.
#include <QtWidgets/QFrame>

#include <string>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace corvane::ui {

struct PageContext;

class RunningRestores : public QFrame {
  Q_OBJECT
 public:
  explicit RunningRestores(PageContext& context, QWidget* parent = nullptr);
  void sync();

 private:
  struct Row {
    std::string jobId;
    QLabel* progress;
  };
  PageContext& context_;
  QVBoxLayout* rows_;
  std::vector<Row> shown_;
};

}  // namespace corvane::ui
