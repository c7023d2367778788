#pragma once
// ServerRestorePage: the frame the four server restore pages (System State,
// Hyper-V, bare metal, SQL Server) stand in. It owns what their lives have
// in common: the restore point with its set id and name, the window title
// "<title start><set name>", the panels and which of them shows
// (selection, restoring, result), the selection panel's header card and its
// "Cancel" and start row, the restoring panel (ring, line, counts, "Cancel
// restore"), the folder picker's answer, the cancel confirmation, the result
// panel with its result box and "View diagnostic log" button, and the run
// itself (startRestoreRun with the page's RestoreRunSpec: the restoring
// panel on its start, the progress on the ring, the result, the selection
// again after a cancellation with the page's message, the failure form for
// an error raised before any work). Each page adds only what differs: its
// selection, its run's RestoreRunSpec and its result's details.
//
// The panels stand either in one scrolling column, one shown at a time
// (PanelHost::column: the frame builds the restoring panel and the result
// box), or each filling the page in a stack (PanelHost::stack: the page
// builds its panels, scrolling what needs it, and hands them over). Every
// widget is named "<prefix>.<part>". GUI thread.
#include <QtWidgets/QLabel>

#include <functional>
#include <optional>
#include <string>

#include "services/catalog/manifest_info.h"
#include "ui/helpers/restore_run.h"
#include "ui/screens/server_restore/server_restore_seams.h"
#include "ui/widgets/circular_progress.h"
#include "ui/widgets/page.h"

class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace corvane::ui {

class TintedBox;

class ServerRestorePage : public Page {
  Q_OBJECT
 public:
  bool restoring() const { return restoring_; }

 protected:
  // Where the panels stand (see above).
  enum class PanelHost { column, stack };
  // The set a page names in its title and a run registers and cancels.
  enum class SetOf {
    pointOrSet,  // the point's set id and name, else its BackupSet's
    point,       // the point's own, as the command line registers the run
  };
  struct Frame {
    QString objectName;  // the page's own
    QString prefix;      // of every widget's name
    QString titleStart;  // the window title: this, then the set's name
    PanelHost host = PanelHost::column;
    SetOf set = SetOf::pointOrSet;
  };

  // `ports` are the runners of the System State, Hyper-V and bare-metal
  // pages (the SQL Server page brings its own).
  ServerRestorePage(PageContext& context, const Frame& frame, ManifestInfo restorePoint, ServerRestoreSeams ports,
                    QWidget* parent);

  // Whether the run's result is shown.
  virtual bool hasResult() const = 0;
  // Brings the selection's controls up to date (the start button's state).
  virtual void drawSelection() = 0;
  // Shows the run's last progress on the restoring panel.
  virtual void drawRestoring() = 0;
  // The start button's action: the page's checks, then its run.
  virtual void runRestore() = 0;

  // "<prefix>.<suffix>".
  QString name(const char* suffix) const;
  // A panel named "<prefix>.<suffix>" added to the column; answers its column.
  QVBoxLayout* addPanel(const char* suffix, QWidget** panel);
  // Adds a panel the page built to the column or the stack, after those
  // added before it.
  void hostPanel(QWidget* panel);
  // The header card: the icon beside the set's name and `line`, then the
  // restore point's notice (addPointNote); answers the column of its texts.
  QVBoxLayout* addHeader(QVBoxLayout* layout, const QString& icon, const QString& line);
  // The notice "<prefix>.pointNote" of a point of a backup that failed, or
  // dated ahead of this machine's clock (restore_point_marks.h), as restore
  // list marks it; nothing shows for any other point.
  void addPointNote(QVBoxLayout* layout);
  // For a result panel: the notice "<prefix>.resultLacks" of what `point`
  // (the point the run restored) lacks, its backup having failed; hidden
  // for a point of a backup that stored everything.
  TintedBox* lacksNote(const ManifestInfo& point) const;
  // The selection's last row: "Cancel" (closes the page) and the start
  // button (runRestore()), right-aligned; answers "Cancel".
  QPushButton* addStartRow(QVBoxLayout* layout, const QString& text, const QString& icon);
  // The restoring panel; `note`, when given, stands between the counts and
  // "Cancel restore", whose confirmation says `cancelText`. Answers the
  // panel's column.
  QVBoxLayout* buildRestoringPanel(const QString& cancelText, QWidget* note = nullptr);
  // Hosts a restoring panel the page built itself, with `ring_`, `line_`,
  // `counts_` and `cancelRestore_` set; "Cancel restore" asks `cancelText`.
  void hostRestoringPanel(QWidget* panel, const QString& cancelText);
  // Shows the panel of the page's state (selection, restoring or result)
  // and brings it up to date.
  void drawPanels();
  // The ring and lines of a restoring view (fraction, indeterminate, line, counts).
  template <class View>
  void showRestoringView(const View& v);
  // The folder picker; `take` hears a path the user picked (never a cancel)
  // while the page lives.
  void pickTargetFolder(const QString& title, const QString& current, std::function<void(const QString&)> take);
  // The result panel, added to the column; answers its column.
  QVBoxLayout* addResultPanel();
  TintedBox* resultBox(bool success, const QString& title, const QString& line) const;
  // "View diagnostic log", opening `logPath`.
  QPushButton* viewLogButton(const std::string& logPath);
  // The result's last row: "View diagnostic log" when there is a log, then
  // the filled button that closes the page; answers the latter.
  QPushButton* addCloseRow(QVBoxLayout* layout, const std::string& logPath, const char* suffix, const QString& text);

  // Runs the RestoreRunSpec (with the set id, name and manifest filled in) through
  // startRestoreRun and follows it in `progress` and `result`: `finished`
  // hears a finished run's result, `failed` the text of an error raised
  // before any work; a cancellation shows the selection, then runs
  // `cancelled`.
  template <class Progress, class Result>
  void startServerRun(RestoreRunSpec<Progress, Result> spec, std::optional<Progress>& progress,
                      std::optional<Result>& result, std::function<void()> cancelled,
                      std::function<void(const Result&)> finished, std::function<void(const std::string&)> failed);
  // The same, a cancellation showing `cancelled` as a warning.
  template <class Progress, class Result>
  void startServerRun(RestoreRunSpec<Progress, Result> spec, std::optional<Progress>& progress,
                      std::optional<Result>& result, const QString& cancelled,
                      std::function<void(const Result&)> finished, std::function<void(const std::string&)> failed) {
    startServerRun<Progress, Result>(
        std::move(spec), progress, result, [this, cancelled] { showCancelledWarning(cancelled); },
        std::move(finished), std::move(failed));
  }

  ServerRestoreSeams ports_;
  ManifestInfo point_;
  std::string setId_;
  std::string setName_;
  std::optional<std::string> runningJobId_;
  bool restoring_ = false;

  QVBoxLayout* column_ = nullptr;   // PanelHost::column
  QStackedWidget* stack_ = nullptr;  // PanelHost::stack
  QWidget* selection_ = nullptr;
  QPushButton* start_ = nullptr;
  QWidget* restoringPanel_ = nullptr;
  CircularProgress* ring_ = nullptr;
  QLabel* line_ = nullptr;
  QLabel* counts_ = nullptr;
  QPushButton* cancelRestore_ = nullptr;
  QWidget* resultPanel_ = nullptr;

 private:
  // "Cancel running restore?" with the page's text; a yes cancels the run.
  void confirmCancel();
  void showCancelledWarning(const QString& text);

  QString prefix_;
  QString cancelText_;
};

template <class View>
void ServerRestorePage::showRestoringView(const View& v) {
  ring_->setFraction(v.indeterminate ? 0.0 : v.fraction);
  line_->setText(v.line);
  counts_->setText(v.counts);
  counts_->setVisible(!v.counts.isEmpty());
}

template <class Progress, class Result>
void ServerRestorePage::startServerRun(RestoreRunSpec<Progress, Result> spec, std::optional<Progress>& progress,
                                       std::optional<Result>& result, std::function<void()> cancelled,
                                       std::function<void(const Result&)> finished,
                                       std::function<void(const std::string&)> failed) {
  using Spec = RestoreRunSpec<Progress, Result>;
  spec.setId = setId_;
  spec.setName = setName_;
  spec.manifest = point_.manifest;
  // The callbacks run only while the page lives, so its members are there.
  spec.onStarted = [this, &progress, &result](const std::string& jobId) {
    runningJobId_ = jobId;
    restoring_ = true;
    progress.reset();
    result.reset();
    drawPanels();
  };
  spec.onProgress = [this, &progress](const Progress& p) {
    progress = p;
    drawRestoring();
  };
  spec.onFinished = [this, cancelled = std::move(cancelled), finished = std::move(finished),
                     failed = std::move(failed)](const typename Spec::Outcome& outcome) {
    runningJobId_.reset();
    restoring_ = false;
    switch (outcome.end) {
      case RestoreRunEnd::finished:
        finished(*outcome.result);
        break;
      case RestoreRunEnd::cancelled:
        drawPanels();
        cancelled();
        break;
      case RestoreRunEnd::failed:
        failed(outcome.error);
        break;
    }
  };
  startRestoreRun(context(), this, std::move(spec));
}

}  // namespace corvane::ui
