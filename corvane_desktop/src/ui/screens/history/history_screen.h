#pragma once
// HistoryScreen: the "Job History" tab of the Reports page. The state's
// recent jobs (newest first, at most 50) narrowed by a status chip and a
// type chip (exact matches), in a table or an empty state; a row opens the
// job's detail in place of the list, and "Back to History" returns to the
// list with the filters as they were. "Export CSV" writes the listed jobs
// (history_export.h). The filters and the selection live as long as the
// tab; the list follows every change of the state. GUI thread.
#include <QtCore/QString>

#include <optional>
#include <vector>

#include "models/backup_job.h"
#include "ui/widgets/page.h"

class QPushButton;

namespace corvane::ui {

class HistoryTable;
class JobDetail;

class HistoryScreen : public Page {
  Q_OBJECT
 public:
  explicit HistoryScreen(PageContext& context, QWidget* parent = nullptr);

  void sync() override;
  const QString& statusFilter() const { return status_; }
  const QString& typeFilter() const { return type_; }
  const std::optional<BackupJob>& selectedJob() const { return selected_; }
  // The jobs the filters list now.
  std::vector<BackupJob> listedJobs();
  HistoryTable* table() const { return table_; }
  JobDetail* detail() const { return detail_; }

  void setStatusFilter(const QString& value);
  void setTypeFilter(const QString& value);
  void select(const QString& jobId);
  void back();

 private:
  void syncChips();

  QString status_ = QStringLiteral("all");
  QString type_ = QStringLiteral("all");
  std::optional<BackupJob> selected_;
  std::vector<QPushButton*> statusChips_;
  std::vector<QPushButton*> typeChips_;
  QWidget* listPage_;
  QWidget* empty_;
  HistoryTable* table_;
  QWidget* tableCard_;
  JobDetail* detail_;
};

}  // namespace corvane::ui
