#pragma once
// SqlRestoreScreen: restores the databases of one "sql" restore point into
// a SQL Server instance on this computer, either that point alone or a
// chain of the set's backups up to a chosen stop point (optionally to a
// moment inside a final log). It stands in ServerRestorePage's stack of
// panels, each filling the page: the selection (scrolling), the restoring
// panel while a run is active, the result once it ended; the frame runs the
// restore and asks before a cancel.
//
// The chain candidates are listed off the GUI thread after the first frame
// (the set's restore points on the destination this point was read from);
// the chain summary and its no-full warning come from the runner's own chain
// rule (planSqlChain), so they describe what will be applied. A run goes
// through startRestoreRun (key step, the running-restore refusal, the job,
// paced progress, the job ended in every case) and hands
// SqlRestoreRunner the backend of the destination the point was listed from.
// A run outlives the page; nothing is shown once the page is gone. The run
// registers, and a cancel stops, the restore point's own set. A point of a
// backup that failed, or dated ahead of this machine's clock, is said under
// the header and tagged among the stop points, and a finished run says what
// the point it reached lacks (restore_point_marks.h).
//
// Seams (tests replace them): the listing of restore points and the run
// itself. GUI thread; the listing and the run block only workers.
#include <QtCore/QDateTime>
#include <QtCore/QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/catalog/manifest_info.h"
#include "services/sql/sql_restore_runner.h"
#include "ui/screens/server_restore/server_restore_page.h"

class QCheckBox;
class QColor;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;
class QWidget;

namespace corvane::ui {

class TintedBox;

// What one run is handed: the restore point to reach, from which destination
// of which set, and the runner's options (the page leaves the seams empty).
struct SqlRestoreRequest {
  ManifestInfo point;        // the page's restore point
  std::string manifestKey;   // the key to reach: the point's, or the chain's stop point
  std::string userId;        // the settings' storage prefix id
  SqlRestoreOptions options;
};

struct SqlRestoreSeams {
  // Every restore point the settings' prefix lists for these sets (blocking).
  std::function<std::vector<ManifestInfo>(const std::string& userId, const std::vector<BackupSet>& sets)> list;
  // Runs the restore (blocking, on a worker); on a cancellation fills
  // `finishedBeforeCancel` and raises it.
  std::function<SqlRestoreResult(const SqlRestoreRequest& request, const CancellationToken& token,
                                 const std::function<void(const SqlRestoreProgress&)>& report,
                                 std::vector<SqlDatabaseRestoreReport>& finishedBeforeCancel)>
      run;
  // The real listing (RealRestoreRunner) and the real runner over the
  // destination the point was listed from.
  static SqlRestoreSeams real();
};

class SqlRestoreScreen : public ServerRestorePage {
  Q_OBJECT
 public:
  SqlRestoreScreen(PageContext& context, ManifestInfo restorePoint, QWidget* parent = nullptr);
  SqlRestoreScreen(PageContext& context, ManifestInfo restorePoint, SqlRestoreSeams ports, QWidget* parent = nullptr);
  ~SqlRestoreScreen() override;

  const ManifestInfo& restorePoint() const { return point_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // One file move the user entered; its widgets belong to the page.
  struct FileMoveRow {
    std::string database;
    QWidget* widget = nullptr;
    QComboBox* databaseBox = nullptr;
    QLineEdit* logical = nullptr;
    QLineEdit* path = nullptr;
    QPushButton* remove = nullptr;
  };
  void buildSelection(QVBoxLayout* column);
  QWidget* buildPointPanel();
  QWidget* buildDatabases();
  QWidget* buildOptions();
  QWidget* buildFileMoves();
  QWidget* buildRestoring();
  QWidget* buildResult();
  void loadCandidates();
  bool hasResult() const override { return result_.has_value() || failed_; }
  void drawSelection() override;
  void drawRestoring() override;
  void refreshPoint();
  void refreshMoves();
  void chooseStopPoint(int index);
  void pickStopAt();
  void addFileMove();
  void removeFileMove(FileMoveRow* row);
  std::set<std::string> selectedSorted() const { return selected_; }
  void runRestore() override;
  void showResult(const SqlRestoreResult& result, const std::set<std::string>& selected);
  void paintSummary(const QColor& colour);
  void showFailure(const std::string& error);

  SqlRestoreSeams sqlPorts_;
  std::string sourceInstance_;
  std::set<std::string> selected_;
  bool loadStarted_ = false;
  // The listing starts once the page is first shown: until it answers the
  // card says it is loading (not "Only one backup exists").
  bool loading_ = true;
  std::optional<std::string> candidatesError_;
  std::vector<ManifestInfo> candidates_;
  std::optional<ManifestInfo> stopPoint_;
  bool chainMode_ = false;
  bool useStopAt_ = false;
  std::optional<QDateTime> stopAt_;
  std::vector<std::unique_ptr<FileMoveRow>> moves_;
  std::optional<SqlRestoreProgress> progress_;
  std::optional<SqlRestoreResult> result_;
  bool failed_ = false;  // an error raised before any work

  // Selection.
  QWidget* loadingRow_ = nullptr;
  QLabel* pointError_ = nullptr;
  QLabel* oneBackup_ = nullptr;
  QWidget* modeBox_ = nullptr;
  QRadioButton* single_ = nullptr;
  QRadioButton* chain_ = nullptr;
  QWidget* stopBox_ = nullptr;
  QComboBox* stopPointBox_ = nullptr;
  QLabel* chainSummary_ = nullptr;
  TintedBox* noFull_ = nullptr;
  QLabel* chainProblems_ = nullptr;
  QCheckBox* stopAtCheck_ = nullptr;
  QWidget* stopAtRow_ = nullptr;
  QPushButton* stopAtButton_ = nullptr;
  std::vector<QCheckBox*> databaseChecks_;
  std::vector<QWidget*> databaseTiles_;
  QLineEdit* target_ = nullptr;
  QCheckBox* replace_ = nullptr;
  QPushButton* movesToggle_ = nullptr;
  QWidget* movesBody_ = nullptr;
  QVBoxLayout* movesRows_ = nullptr;
  QLabel* noMoves_ = nullptr;
  QPushButton* addMove_ = nullptr;
  QPushButton* run_ = nullptr;
  // Result.
  QFrame* summaryBox_ = nullptr;
  TintedBox* resultLacks_ = nullptr;
  QLabel* summaryIcon_ = nullptr;
  QLabel* summaryTitle_ = nullptr;
  QLabel* summaryLine_ = nullptr;
  QVBoxLayout* reportTiles_ = nullptr;
  QPushButton* viewLog_ = nullptr;
  std::string logPath_;
};

// Pushes a new SqlRestoreScreen for `restorePoint` (the real ports unless
// given) and returns it.
SqlRestoreScreen* openSqlRestore(PageContext& context, const ManifestInfo& restorePoint,
                                 std::optional<SqlRestoreSeams> ports = std::nullopt);

}  // namespace corvane::ui
