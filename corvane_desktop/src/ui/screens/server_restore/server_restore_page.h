#pragma once
// ServerRestorePage: the frame the System State, Hyper-V and bare-metal
// restore pages stand in. It owns what their lives have in common: the
// restore point with its set id and name (the point's, else its set's), the
// window title "<title start><set name>", the scrolling column named after
// the page's prefix, the selection panel's header card and its "Cancel" and
// start row, the restoring panel (ring, line, counts, "Cancel restore"),
// the folder picker's answer, the cancel confirmation, the result panel with
// its result box and "View diagnostic log" button, and the run itself
// (startRestoreRun with the page's RestoreRunSpec: the restoring panel on its start,
// the progress on the ring, the result, the selection again after a
// cancellation with the page's warning, the failure form for an error
// raised before any work). Each page adds only what differs: its selection,
// its run's RestoreRunSpec and its result's details. Every widget is named
// "<prefix>.<part>". GUI thread.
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
class QVBoxLayout;

namespace corvane::ui {

class TintedBox;

class ServerRestorePage : public Page {
  Q_OBJECT
 public:
  bool restoring() const { return restoring_; }

 protected:
  ServerRestorePage(PageContext& context, const QString& objectName, const QString& prefix,
                    ManifestInfo restorePoint, ServerRestoreSeams ports, const QString& titleStart,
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
  // The header card: the icon beside the set's name and `line`; answers
  // the column of its texts.
  QVBoxLayout* addHeader(QVBoxLayout* layout, const QString& icon, const QString& line);
  // The selection's last row: "Cancel" (closes the page) and the start
  // button (runRestore()), right-aligned; answers "Cancel".
  QPushButton* addStartRow(QVBoxLayout* layout, const QString& text, const QString& icon);
  // The restoring panel; `note`, when given, stands between the counts and
  // "Cancel restore", whose confirmation says `cancelText`. Answers the
  // panel's column.
  QVBoxLayout* buildRestoringPanel(const QString& cancelText, QWidget* note = nullptr);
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
  // before any work; a cancellation shows the selection and `cancelled`.
  template <class Progress, class Result>
  void startServerRun(RestoreRunSpec<Progress, Result> spec, std::optional<Progress>& progress,
                      std::optional<Result>& result, const QString& cancelled,
                      std::function<void(const Result&)> finished, std::function<void(const std::string&)> failed);

  ServerRestoreSeams ports_;
  ManifestInfo point_;
  std::string setId_;
  std::string setName_;
  std::optional<std::string> runningJobId_;
  bool restoring_ = false;

  QVBoxLayout* column_ = nullptr;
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
  void showCancelled(const QString& text);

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
                                       std::optional<Result>& result, const QString& cancelled,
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
  spec.onFinished = [this, cancelled, finished = std::move(finished),
                     failed = std::move(failed)](const typename Spec::Outcome& outcome) {
    runningJobId_.reset();
    restoring_ = false;
    switch (outcome.end) {
      case RestoreRunEnd::finished:
        finished(*outcome.result);
        break;
      case RestoreRunEnd::cancelled:
        showCancelled(cancelled);
        break;
      case RestoreRunEnd::failed:
        failed(outcome.error);
        break;
    }
  };
  startRestoreRun(context(), this, std::move(spec));
}

}  // namespace corvane::ui
