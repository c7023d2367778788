/*
 * Shows one row per active restore and brings the rows in line with the application state whenever
 * sync() runs. sync() compares the active job ids with those in shown_, rebuilds every row if they
 * differ, then writes the progress text through the label pointers kept in shown_. A row's button
 * asks for confirmation first and looks the run up again when the answer arrives, since the run
 * may have ended by then. Nothing here subscribes to state changes, so after the constructor's
 * first call the list is only as fresh as the last sync().
 */
#include "ui/screens/restore/running_restores.h"

#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

#include "ui/screens/restore/restore_texts.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/confirm_stop.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

namespace {

QString progressText(const AppState& state, const std::string& jobId) {
  const auto progress = state.restoreProgressFor(jobId);
  // A total below 1 byte counts as no progress yet, which also keeps the division below away from
  // zero.
  if (!progress || progress->bytesTotal < 1) return QStringLiteral("Preparing restore...");
  const double percent = 100.0 * static_cast<double>(progress->bytesDownloaded) / static_cast<double>(progress->bytesTotal);
  // The percentage is rounded to the nearest whole number: 1365 of 4096 bytes is 33.3 and shows as
  // 33%.
  return QStringLiteral("%1%  ·  %2 of %3 files  ·  %4")
      .arg(std::lround(percent))
      .arg(progress->itemsDone)
      .arg(progress->itemsTotal)
      .arg(_formatBytes(progress->bytesDownloaded));
}

}  // namespace

RunningRestores::RunningRestores(PageContext& context, QWidget* parent) : QFrame(parent), context_(context) {
  setObjectName(QStringLiteral("restore.running"));
  setProperty("inset", true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(spacing::m, spacing::s, spacing::m, spacing::s);
  layout->setSpacing(spacing::xs);
  auto* title = textLabel(QStringLiteral("Restores running"), 13, QFont::DemiBold);
  layout->addWidget(title);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(spacing::xs);
  layout->addLayout(rows_);
  // Needs rows_ to exist already, because sync() fills that layout.
  sync();
}

void RunningRestores::sync() {
  const AppState& state = context_.bridge.state();
  const std::vector<BackupJob> jobs = state.activeRestores();
  // Ids are compared position by position, so a changed order causes a rebuild just as an added or
  // ended job does.
  bool same = jobs.size() == shown_.size();
  for (std::size_t i = 0; same && i < jobs.size(); ++i) same = jobs[i].id() == shown_[i].jobId;
  if (!same) {
    // takeAt() hands over the layout item but not its widget, so both are deleted. Deleting the
    // row widget takes its labels and button along, which leaves the pointers in shown_ dangling
    // until it is cleared below.
    while (QLayoutItem* item = rows_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    shown_.clear();
    for (const BackupJob& job : jobs) {
      auto* row = new QWidget;
      row->setObjectName(QStringLiteral("restore.running.") + QString::fromStdString(job.id()));
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(spacing::s);
      line->addWidget(iconLabel(QStringLiteral("settings_backup_restore"), 18, AppTheme::brand()));
      const QString name = QString::fromStdString(job.backupSetName());
      auto* nameLabel = textLabel(name, 13, QFont::DemiBold);
      line->addWidget(nameLabel);
      auto* progress = new QLabel;
      progress->setObjectName(QStringLiteral("restore.running.progress"));
      progress->setTextFormat(Qt::PlainText);
      progress->setProperty("muted", true);
      line->addWidget(progress, 1);
      auto* cancel = new QPushButton(QIcon(iconPixmap(QStringLiteral("stop"), 16, AppTheme::error())),
                                     QStringLiteral("Cancel restore"));
      cancel->setObjectName(QStringLiteral("restore.running.cancel"));
      cancel->setProperty("danger", true);
      cancel->setAutoDefault(false);
      cancel->setAccessibleName(QStringLiteral("Cancel restore of ") + name);
      const std::string setId = job.backupSetId();
      const std::string jobId = job.id();
      // The ids are captured by value because the job list is local to sync() and gone by the time
      // of a click.
      connect(cancel, &QPushButton::clicked, this, [this, setId, jobId] {
        // The answer can come after this widget is destroyed; the QPointer is null then and the
        // callback returns.
        QPointer<RunningRestores> self(this);
        confirmStop(context_.presenter, QStringLiteral("Cancel running restore?"),
                    fileRestoreCancelText(),
                    QStringLiteral("Cancel restore"), [self, setId, jobId](bool yes) {
                      if (!yes || !self) return;
                      // Only the job asked about: a newer run of the set is not this one.
                      const auto running = self->context_.bridge.state().activeRestoreForSet(setId);
                      // cancelRestore() takes a set id, not a job id, hence the comparison
                      // beforehand. If the run ended while the question was open, there is no
                      // match and nothing is cancelled.
                      if (running && running->id() == jobId) self->context_.bridge.state().cancelRestore(setId);
                    });
      });
      line->addWidget(cancel);
      rows_->addWidget(row);
      // Entries are added in job order, which the comparison at the top of the next sync() relies
      // on.
      shown_.push_back({job.id(), progress});
    }
  }
  // Runs after a rebuild too, since new progress labels are created without text.
  for (Row& row : shown_) row.progress->setText(progressText(state, row.jobId));
  setVisible(!jobs.empty());
}

}  // namespace corvane::ui
