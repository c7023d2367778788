/*
 * Builds the list page and the detail page once and afterwards only switches between them. The
 * state's recent jobs pass through the two filters, and sync() gives the result to the table,
 * swaps in the empty state when nothing is left, and shows the list or the detail depending on
 * whether a job is selected. A chip click, an activated row and the detail's back signal change
 * status_, type_ or selected_ and then call sync(), so visibility is worked out from these members
 * in one place.
 */
#include "ui/screens/history/history_screen.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/screens/history/history_export.h"
#include "ui/screens/history/history_rules.h"
#include "ui/screens/history/history_table.h"
#include "ui/screens/history/job_detail.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"

namespace corvane::ui {

namespace {

// QString::arg fills the lowest-numbered place that is left, so the order of the calls must follow
// the numbers: %1 and %2 together, then red, green and blue as %3 to %5, then the brand name as
// %6. The split into channels lets the one brand colour carry two alphas, 30 for the checked fill
// and 90 for its border.
QString chipStyle() {
  const QColor b = AppTheme::brand();
  return QStringLiteral(
             "QPushButton { background: white; color: %1; border: 1px solid %2; border-radius: 14px;"
             " padding: 4px 12px; font-weight: 500; }"
             " QPushButton:checked { background: rgba(%3,%4,%5,30); color: %6; border: 1px solid rgba(%3,%4,%5,90);"
             " font-weight: 600; }"
             " QPushButton:focus { border: 1px solid %6; }")
      .arg(AppTheme::ink().name(), AppTheme::border().darker(110).name())
      .arg(b.red())
      .arg(b.green())
      .arg(b.blue())
      .arg(b.name());
}

}  // namespace

// The member pointers have no initial values, so the table, the empty state, the list page and the
// detail must exist before the sync() at the end touches them.
HistoryScreen::HistoryScreen(PageContext& context, QWidget* parent)
    : Page(context, QStringLiteral("screen.history"), parent) {
  setAccessibleName(QStringLiteral("Job History"));
  const QMargins margins{spacing::xl, spacing::l, spacing::xl, spacing::xl};
  auto* layout = addScrollingColumn(QStringLiteral("history"), margins, spacing::m).column;

  listPage_ = new QWidget;
  listPage_->setObjectName(QStringLiteral("history.list"));
  auto* list = new QVBoxLayout(listPage_);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(spacing::m);

  // 1. Header.
  auto* header = new QHBoxLayout;
  auto* title = named(textLabel(QStringLiteral("Job History"), 20, QFont::Bold), QStringLiteral("history.title"));
  header->addWidget(title, 1);
  auto* exportButton = new QPushButton(QStringLiteral("Export CSV"));
  exportButton->setObjectName(QStringLiteral("history.export"));
  exportButton->setAccessibleName(QStringLiteral("Export CSV"));
  exportButton->setIcon(QIcon(iconPixmap(QStringLiteral("download"), 18, AppTheme::brand())));
  exportButton->setAutoDefault(false);
  // The jobs are filtered at the moment of the click, so the export follows the filters and the
  // state as they are then.
  connect(exportButton, &QPushButton::clicked, this, [this] { exportHistory(this->context(), this, listedJobs()); });
  header->addWidget(exportButton);
  list->addLayout(header);

  // 2. Filters.
  auto* filters = new QHBoxLayout;
  filters->setSpacing(spacing::s);
  const QString style = chipStyle();
  // Captures by reference, which holds only because it runs inside this constructor. The click
  // handler it connects outlives the constructor and therefore copies value and choose.
  const auto addChips = [&](const QString& kind, const QStringList& values, std::vector<QPushButton*>& chips,
                            void (HistoryScreen::*choose)(const QString&)) {
    for (const QString& value : values) {
      auto* chip = new QPushButton(chipLabel(value));
      // The object name is also the key by which syncChips() finds the chosen chip: kind "status"
      // and value "failed" give "history.status.failed". Changing this pattern means changing it
      // there too.
      chip->setObjectName(QStringLiteral("history.%1.%2").arg(kind, value));
      // A checkable button flips itself before clicked is emitted. The setter then runs
      // syncChips(), which puts the chips back in line with the filter, so a click on the chosen
      // chip leaves it checked.
      chip->setCheckable(true);
      chip->setAutoDefault(false);
      chip->setCursor(Qt::PointingHandCursor);
      chip->setStyleSheet(style);
      chip->setAccessibleName(QStringLiteral("%1: %2").arg(kind == QLatin1String("status") ? "Status" : "Type",
                                                             chipLabel(value)));
      const QString tip = kind == QLatin1String("type") ? typeChipTooltip(value) : QString();
      if (!tip.isEmpty()) {
        chip->setToolTip(tip);
        chip->setAccessibleDescription(tip);
      }
      connect(chip, &QPushButton::clicked, this, [this, value, choose] { (this->*choose)(value); });
      filters->addWidget(chip);
      chips.push_back(chip);
    }
  };
  filters->addWidget(muted(textLabel(QStringLiteral("Status: "), 13, QFont::DemiBold)));
  addChips(QStringLiteral("status"), kHistoryStatuses, statusChips_, &HistoryScreen::setStatusFilter);
  filters->addSpacing(spacing::l);
  filters->addWidget(muted(textLabel(QStringLiteral("Type: "), 13, QFont::DemiBold)));
  addChips(QStringLiteral("type"), kHistoryTypes, typeChips_, &HistoryScreen::setTypeFilter);
  filters->addStretch(1);
  list->addLayout(filters);

  // 3. The card: the table or the empty state.
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("history.card"));
  card->setProperty("card", true);
  auto* cardLayout = new QVBoxLayout(card);
  cardLayout->setContentsMargins(1, 1, 1, 1);
  cardLayout->setSpacing(0);
  table_ = new HistoryTable;
  connect(table_, &HistoryTable::activated, this, [this](const QString& id) { select(id); });
  cardLayout->addWidget(table_);
  empty_ = new QWidget;
  empty_->setObjectName(QStringLiteral("history.empty"));
  auto* emptyLayout = new QVBoxLayout(empty_);
  emptyLayout->setContentsMargins(spacing::xl, spacing::xl * 2, spacing::xl, spacing::xl * 2);
  emptyLayout->setSpacing(spacing::s);
  emptyLayout->addWidget(iconLabel(QStringLiteral("history"), 48, AppTheme::muted()), 0, Qt::AlignHCenter);
  auto* none =
      named(textLabel(QStringLiteral("No jobs found"), 16, QFont::DemiBold), QStringLiteral("history.empty.title"));
  none->setAlignment(Qt::AlignHCenter);
  emptyLayout->addWidget(none);
  auto* hint = new QLabel(QStringLiteral("Run a backup to see job history here."));
  hint->setObjectName(QStringLiteral("history.empty.hint"));
  hint->setTextFormat(Qt::PlainText);
  hint->setProperty("muted", true);
  hint->setAlignment(Qt::AlignHCenter);
  emptyLayout->addWidget(hint);
  // Joins the title and the hint above, so a change to either text belongs here too.
  empty_->setAccessibleName(QStringLiteral("No jobs found. Run a backup to see job history here."));
  cardLayout->addWidget(empty_);
  tableCard_ = card;
  list->addWidget(card);
  layout->addWidget(listPage_);

  detail_ = new JobDetail;
  connect(detail_, &JobDetail::back, this, [this] { back(); });
  detail_->hide();
  layout->addWidget(detail_);

  // No setter has run yet, so the chips get their first checked state from the initial "all"
  // values here.
  syncChips();
  sync();
}

// Nothing is cached: the table and the export both come through here and so apply the same rule to
// the same jobs.
std::vector<BackupJob> HistoryScreen::listedJobs() {
  return filterJobs(state().recentJobs(), status_, type_);
}

// Leaves selected_ alone, so an open detail stays open even when a change of the state drops its
// job from the recent jobs. The table is refilled also while the detail covers it.
void HistoryScreen::sync() {
  const std::vector<BackupJob> listed = listedJobs();
  table_->display(listed);
  table_->setVisible(!listed.empty());
  empty_->setVisible(listed.empty());
  listPage_->setVisible(!selected_);
  detail_->setVisible(selected_.has_value());
}

// Compares full object names, so a filter value that has no chip leaves its group with none
// checked. setChecked() does not emit clicked, so this cannot call back into the setters.
void HistoryScreen::syncChips() {
  for (QPushButton* chip : statusChips_) chip->setChecked(chip->objectName() == "history.status." + status_);
  for (QPushButton* chip : typeChips_) chip->setChecked(chip->objectName() == "history.type." + type_);
}

// Takes the value as given and leaves type_ as it is, since a job must pass both filters to be
// listed.
void HistoryScreen::setStatusFilter(const QString& value) {
  status_ = value;
  syncChips();
  sync();
}

void HistoryScreen::setTypeFilter(const QString& value) {
  type_ = value;
  syncChips();
  sync();
}

// Searches the recent jobs without the filters, so a job that is not listed now can be opened too.
// An unknown id changes nothing.
void HistoryScreen::select(const QString& jobId) {
  const auto& jobs = state().recentJobs();
  const auto it = std::find_if(jobs.begin(), jobs.end(), [&](const BackupJob& j) { return j.id() == jobId.toStdString(); });
  if (it == jobs.end()) return;
  // The detail shows the job as it was when it was chosen.
  selected_ = *it;
  // The detail is filled before sync() shows it. The focus moves last, because the row that may
  // have held it is by then hidden with the list.
  detail_->display(*selected_);
  sync();
  detail_->backButton()->setFocus(Qt::OtherFocusReason);
}

// The id is copied before reset() destroys the job it comes from. Without a selection it is empty.
void HistoryScreen::back() {
  const std::string id = selected_ ? selected_->id() : std::string();
  selected_.reset();
  // Must run before the search below, because it refills the row widgets and so decides which job
  // each shown row stands for.
  sync();
  // The keyboard lands on the row it left, when that row is still listed.
  for (HistoryRow* row : table_->rows()) {
    // Row widgets are reused for other jobs, so the row is found by its job id and not by its
    // former position.
    if (row->jobId() == id) {
      row->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
}

}  // namespace corvane::ui
