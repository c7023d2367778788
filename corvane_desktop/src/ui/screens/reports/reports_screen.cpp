/*
 * Shows the loaded backup reports as a filtered list, or one of them in full, as two pages of a
 * stacked widget. load() fetches the reports and the notification addresses together,
 * applyLoaded() stores them with one key and one set of row texts per report, and redraw()
 * rebuilds the visible state from the members. The range, status and search controls change just
 * their own member and redraw, so filtering makes no backend request. selected_ decides the mode:
 * a fetched report shows the detail, an empty pointer shows the list. Backend answers arrive
 * later, so those that touch the page first check that it still exists.
 */
#include "ui/screens/reports/reports_screen.h"

#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <memory>

#include "ui/screens/reports/report_calls.h"
#include "ui/screens/reports/report_detail.h"
#include "ui/screens/reports/report_json.h"
#include "ui/screens/reports/report_list.h"
#include "ui/screens/reports/reports_widgets.h"
#include "ui/screens/reports/send_flows.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/date_range_picker.h"
#include "ui/widgets/progress_ring.h"

namespace corvane::ui {

// The builders must run before setKeyboardOrder() and redraw(), which use the widgets and the
// button lists they create. An empty now falls back to the system clock; a given one drives the
// presets and the picker's last day.
ReportsScreen::ReportsScreen(PageContext& context, std::function<QDateTime()> now, QWidget* parent)
    : Page(context, QStringLiteral("screen.reports.list"), parent),
      now_(now ? std::move(now) : [] { return QDateTime::currentDateTime(); }) {
  setAccessibleName(QStringLiteral("Reports"));
  range_ = defaultRange(now_());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  modes_ = new QStackedWidget;
  outer->addWidget(modes_);

  // List mode: the whole page scrolls.
  const ScrollingColumn list = makeScrollingColumn(QStringLiteral("reports"), spacing::page, spacing::m);
  // Added first and therefore index 0; buildDetail() adds the detail as index 1, and redraw()
  // switches between them by those numbers.
  modes_->addWidget(list.area);
  auto* layout = list.column;
  refresh_ = addTitleRow(layout, QStringLiteral("Reports"),
                         QStringLiteral("View backup run details and email reports to any recipient."),
                         QStringLiteral("reports"));
  connect(refresh_, &QToolButton::clicked, this, [this] { load(); });

  layout->addLayout(buildRangeBar());
  layout->addLayout(buildFilters());
  layout->addLayout(buildSummaryRow());
  layout->addWidget(buildListCard());
  layout->addStretch(1);
  buildDetail();
  setKeyboardOrder();
  redraw();
  load();
}

QHBoxLayout* ReportsScreen::buildRangeBar() {
  auto* rangeBar = new QHBoxLayout;
  rangeBar->setSpacing(spacing::s);
  rangeBar->addWidget(iconLabel(QStringLiteral("calendar_today"), 18, AppTheme::muted()));
  auto* rangeLabel = new QLabel(QStringLiteral("Date range"));
  rangeLabel->setFont(AppTheme::font(13, QFont::DemiBold));
  rangeBar->addWidget(rangeLabel);
  rangeBox_ = new QPushButton;
  rangeBox_->setObjectName(QStringLiteral("reports.range"));
  rangeBox_->setIcon(QIcon(iconPixmap(QStringLiteral("date_range"), 16, AppTheme::brand())));
  rangeBox_->setToolTip(QStringLiteral("Pick a date range"));
  connect(rangeBox_, &QPushButton::clicked, this, [this] { pickRange(); });
  rangeLabel->setBuddy(rangeBox_);
  rangeBar->addWidget(rangeBox_);
  rangeBar->addSpacing(spacing::s);
  for (const auto& [days, text] : std::vector<std::pair<int, QString>>{
           {7, QStringLiteral("7 days")}, {30, QStringLiteral("30 days")}, {90, QStringLiteral("90 days")},
           {365, QStringLiteral("1 year")}}) {
    auto* preset = choiceButton(text, QStringLiteral("reports.preset.%1").arg(days));
    const int n = days;
    // The clock is read at the click, not when the button is built, so a page left open overnight
    // still counts back from the current time.
    connect(preset, &QPushButton::clicked, this, [this, n] { setRange(presetRange(n, now_())); });
    rangeBar->addWidget(preset);
    // The day count stays beside its button so that redraw() can check the one that equals the
    // whole days of the range. A picked range of 12 days leaves all four unchecked.
    presets_.emplace_back(days, preset);
  }
  rangeBar->addStretch(1);
  return rangeBar;
}

// The search field and the status chips.
QHBoxLayout* ReportsScreen::buildFilters() {
  auto* filters = new QHBoxLayout;
  filters->setSpacing(spacing::s);
  searchField_ = new QLineEdit;
  searchField_->setObjectName(QStringLiteral("reports.search"));
  searchField_->setPlaceholderText(QStringLiteral("Search backup sets..."));
  searchField_->setAccessibleName(QStringLiteral("Search backup sets"));
  searchField_->setFixedWidth(320);
  searchField_->setClearButtonEnabled(true);
  searchField_->addAction(QIcon(iconPixmap(QStringLiteral("search"), 16, AppTheme::muted())),
                          QLineEdit::LeadingPosition);
  // Each edit filters the keys already in memory, so typing costs no request and the clear button
  // brings the full list back the same way.
  connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) {
    search_ = text;
    redraw();
  });
  filters->addWidget(searchField_);
  filters->addSpacing(spacing::s);
  for (const auto& [value, text] : std::vector<std::pair<QString, QString>>{
           {QStringLiteral("all"), QStringLiteral("All")},
           {QStringLiteral("success"), QStringLiteral("Success")},
           {QStringLiteral("warning"), QStringLiteral("Warning")},
           {QStringLiteral("failed"), QStringLiteral("Failed")}}) {
    auto* chip = choiceButton(text, QStringLiteral("reports.status.") + value);
    // The lambda needs its own copy, since the list this loop runs over is a temporary that is
    // gone before the first click.
    const QString v = value;
    connect(chip, &QPushButton::clicked, this, [this, v] {
      statusFilter_ = v;
      redraw();
    });
    filters->addWidget(chip);
    statusChips_.emplace_back(value, chip);
  }
  filters->addStretch(1);
  return filters;
}

QHBoxLayout* ReportsScreen::buildSummaryRow() {
  auto* summaryRow = new QHBoxLayout;
  summary_ = named(textLabel(QString(), 13, QFont::Medium), QStringLiteral("reports.summary"));
  summaryRow->addWidget(summary_, 1);
  notifications_ = new QLabel;
  notifications_->setObjectName(QStringLiteral("reports.notifications"));
  notifications_->setTextFormat(Qt::PlainText);
  notifications_->setProperty("muted", true);
  summaryRow->addWidget(notifications_);
  return summaryRow;
}

// The card of the list, with its loading, error and empty states.
QFrame* ReportsScreen::buildListCard() {
  // All states of the list live in this one card and are created together; redrawRows() then shows
  // exactly one of them: the ring, the error, the empty text, or the header with the rows.
  auto* listCard = new QFrame;
  listCard->setObjectName(QStringLiteral("reports.list"));
  listCard->setProperty("card", true);
  auto* cardLayout = new QVBoxLayout(listCard);
  cardLayout->setContentsMargins(1, spacing::xs, 1, spacing::xs);  // the card's border stays visible beside the rows
  cardLayout->setSpacing(0);
  ring_ = new ProgressRing(context().bridge, 32);
  ring_->setObjectName(QStringLiteral("reports.ring"));
  ring_->setAccessibleName(QStringLiteral("Loading reports"));
  // The ring needs this box as its direct parent: redrawRows() hides ring_->parentWidget(), which
  // takes the 48-pixel margins away together with the ring.
  auto* ringBox = new QWidget;
  ringBox->setObjectName(QStringLiteral("reports.ringBox"));
  auto* ringLayout = new QVBoxLayout(ringBox);
  ringLayout->setContentsMargins(0, 48, 0, 48);
  ringLayout->addWidget(ring_, 0, Qt::AlignCenter);
  cardLayout->addWidget(ringBox);
  error_label_ = new QLabel;
  error_label_->setObjectName(QStringLiteral("reports.error"));
  // The message can carry text from the server's reply, so it is shown literally and never read as
  // markup.
  error_label_->setTextFormat(Qt::PlainText);
  error_label_->setWordWrap(true);
  error_label_->setAlignment(Qt::AlignCenter);
  error_label_->setContentsMargins(spacing::xl, 40, spacing::xl, 40);
  error_label_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().name()));
  cardLayout->addWidget(error_label_);
  empty_ = emptyState(QStringLiteral("reports.empty"), QStringLiteral("inbox"),
                      QStringLiteral("No reports in this date range"), &emptyHint_);
  cardLayout->addWidget(empty_);
  listHeader_ = new ReportListHeader;
  cardLayout->addWidget(listHeader_);
  list_ = new ReportList;
  connect(list_, &ReportList::openRequested, this, [this](const Json& report) { openDetail(report); });
  connect(list_, &ReportList::resendRequested, this, [this](const Json& report) { quickResend(report); });
  connect(list_, &ReportList::sendRequested, this, [this](const Json& report) { openSend(report); });
  cardLayout->addWidget(list_);
  return listCard;
}

// The second mode of the page: one report's detail.
void ReportsScreen::buildDetail() {
  detail_ = new ReportDetail;
  // Dropping selected_ is all it takes to go back; redraw() then switches to the list, whose
  // range, filters and search were kept in their members.
  connect(detail_, &ReportDetail::backRequested, this, [this] {
    selected_.reset();
    redraw();
  });
  connect(detail_, &ReportDetail::sendRequested, this, [this] {
    if (selected_) openSend(*selected_);
  });
  modes_->addWidget(detail_);
}

// Refresh, the range, its presets, the search field, the status chips, then the list.
void ReportsScreen::setKeyboardOrder() {
  // Each call links just one pair, so every widget must be passed as the second of one pair and
  // the first of the next. A new control has to be inserted into this chain, or the ones after it
  // lose their place.
  setTabOrder(refresh_, rangeBox_);
  QWidget* previous = rangeBox_;
  for (auto& [days, button] : presets_) {
    setTabOrder(previous, button);
    previous = button;
  }
  setTabOrder(previous, searchField_);
  previous = searchField_;
  for (auto& [value, chip] : statusChips_) {
    setTabOrder(previous, chip);
    previous = chip;
  }
  setTabOrder(previous, list_);
}

// Redrawing the rows is enough here because they are the part that reads the application state:
// the archived tag is worked out again from the current backup sets.
void ReportsScreen::sync() { redrawRows(); }

// Starts both requests at once and joins them through a shared Pending, so neither the order of
// the answers nor the slower one matters. Calling it during a running load is allowed: the newer
// call raises generation_ and the older answers are dropped.
void ReportsScreen::load() {
  loading_ = true;
  error_.reset();
  // Besides showing the ring, this hands the list an empty set of rows, so it was last given no
  // pointers into reports_ when applyLoaded() replaces that array.
  redraw();
  const int generation = ++generation_;
  struct Pending {
    int left = 2;
    std::exception_ptr reportsError;
    Json reports;
    Json emails = Json::array();
  };
  auto pending = std::make_shared<Pending>();
  QPointer<ReportsScreen> self(this);
  auto finish = [self, pending, generation] {
    // The count goes from 2 to 1 on the first answer, which returns, and to 0 on the second, which
    // goes on. The decrement has to come first in the condition so that it happens for each
    // answer. If Refresh starts load 2 while load 1 is running, load 1 ends here because 1 no
    // longer equals generation_.
    if (--pending->left > 0 || !self || generation != self->generation_) return;
    // A failed load leaves the reports, keys and addresses of the last good one in place, and the
    // error takes the place of the list until the next load() clears it.
    if (pending->reportsError) {
      self->error_ = failureText(pending->reportsError);
      self->loading_ = false;
      self->redraw();
      return;
    }
    self->applyLoaded(std::move(pending->reports), std::move(pending->emails));
  };
  callBackend(
      context().bridge, this, [](BackupApiClient& api) { return api.listReports(kReportLimit); },
      [pending, finish](std::exception_ptr error, Json reports) {
        pending->reportsError = error;
        pending->reports = std::move(reports);
        finish();
      });
  callBackend(
      context().bridge, this, [](BackupApiClient& api) { return api.listNotificationEmails(); },
      [pending, finish](std::exception_ptr error, Json emails) {
        // A failed address list is an empty one, never a failure of the page.
        if (!error && emails.is_array()) pending->emails = std::move(emails);
        finish();
      });
}

// keys_ and rowTexts_ run parallel to reports_: index i means the same report in all three, so
// they are always replaced together. An answer that is not an array counts as an empty list.
void ReportsScreen::applyLoaded(Json reports, Json notificationEmails) {
  reports_ = reports.is_array() ? std::move(reports) : Json::array();
  notificationEmails_ = notificationEmails.is_array() ? std::move(notificationEmails) : Json::array();
  keys_.clear();
  rowTexts_.clear();
  for (const Json& report : reports_) {
    keys_.push_back(reportKey(report));
    // The archived flag is only a placeholder here; redrawRows() sets the real value, since the
    // backup sets can change between loads.
    rowTexts_.push_back(reportRowTexts(report, false));
  }
  error_.reset();
  loading_ = false;
  redraw();
}

// Presets and the picker both end here. The range only filters what is loaded, so a wider one can
// reveal no report beyond the up to 500 that load() fetched.
void ReportsScreen::setRange(const ReportRange& range) {
  range_ = range;
  redraw();
}

// Days from 1 January 2020 up to tomorrow can be picked: on 10 May the last one is 11 May. The
// answer comes through a callback, so it is ignored when the page is gone, and an answer without a
// range leaves the current one as it is.
void ReportsScreen::pickRange() {
  const QDate last = now_().addDays(1).date();
  QPointer<ReportsScreen> self(this);
  pickDateRange(context().presenter, QStringLiteral("Select date range"), daysOfRange(range_), QDate(2020, 1, 1), last,
                [self](std::optional<DateRange> picked) {
                  if (self && picked) self->setRange(rangeOfDays(*picked));
                });
}

// The list entry supplies only the id; the full report is fetched before the page switches, so
// until then, and after a failure, the list stays. The id is copied because a reload may replace
// the report behind the reference before the answer comes.
void ReportsScreen::openDetail(const Json& report) {
  const std::string id = textAt(report, "id").toStdString();
  QPointer<ReportsScreen> self(this);
  callBackend(
      context().bridge, this, [id](BackupApiClient& api) { return api.getReport(id).value_or(Json()); },
      [self](std::exception_ptr error, Json full) {
        if (!self) return;
        if (error) {
          self->context().presenter.showMessage(QStringLiteral("Failed to load report: ") + failureText(error),
                                                MessageKind::neutral);
          return;
        }
        // A report the backend does not find arrives as a null value and leaves the page
        // unchanged.
        if (!full.is_object()) return;
        // A new pointer for each opening makes redraw() see a change, even when the same report is
        // opened again.
        self->selected_ = std::make_shared<const Json>(std::move(full));
        self->redraw();
      });
}

void ReportsScreen::quickResend(const Json& report) {
  const std::string id = textAt(report, "id").toStdString();
  Presenter* presenter = &context().presenter;
  // The bridge, not the page, keeps the answer: its message shows after the page is gone too.
  callBackend(
      context().bridge, &context().bridge, [id](BackupApiClient& api) { return api.resendBackupReport(id); },
      [presenter](std::exception_ptr error, const Json& response) {
        const SendOutcome outcome =
            error ? quickResendFailure(failureText(error)) : quickResendOutcome(response);
        presenter->showMessage(outcome.text, outcome.kind);
      });
}

// Serves the list and the detail alike, offering the addresses stored by the last successful load;
// they are empty when only the address request failed.
void ReportsScreen::openSend(const Json& report) { sendBackupReport(context(), this, report, notificationEmails_); }

void ReportsScreen::redraw() {
  modes_->setCurrentIndex(selected_ ? 1 : 0);
  // Compares pointers, not contents, so typing in the search field or a finished load does not
  // rebuild a detail that is already showing.
  if (selected_ && detail_->report() != selected_) detail_->showReport(selected_);
  refresh_->setEnabled(true);
  rangeBox_->setText(rangeBoxText(range_));
  rangeBox_->setAccessibleName(QStringLiteral("Date range ") + rangeBoxText(range_));
  const int days = wholeDays(range_);
  // At most one preset matches. A range picked from 1 to 8 January spans 7 whole days and
  // therefore checks "7 days" as well, without that button being clicked.
  for (auto& [n, button] : presets_) button->setChecked(n == days);
  for (auto& [value, chip] : statusChips_) chip->setChecked(value == statusFilter_);
  notifications_->setText(notificationText(notificationEmails_.size()));
  redrawRows();
}

void ReportsScreen::redrawRows() {
  // Holds indexes rather than reports, because the same index finds the key, the JSON and the row
  // texts.
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keyListed(keys_[i], range_, statusFilter_, search_)) listed.push_back(i);
  }
  // The cap is judged by how many reports were loaded, not listed, so a full load of 500 is
  // mentioned even when the filter leaves a few.
  summary_->setText(loading_ ? QStringLiteral("Loading...")
                             : summaryText(listed.size(), range_, reports_.size() >= static_cast<std::size_t>(kReportLimit)));
  ring_->setVisible(loading_);
  ring_->parentWidget()->setVisible(loading_);
  const bool failed = !loading_ && error_.has_value();
  error_label_->setVisible(failed);
  if (failed) error_label_->setText(QStringLiteral("Failed to load: ") + *error_);
  const bool list = !loading_ && !failed && !listed.empty();
  const bool empty = !loading_ && !failed && listed.empty();
  empty_->setVisible(empty);
  // Tells an empty account from an over-narrow filter: with no reports loaded the hint suggests
  // running a backup, otherwise it suggests widening the filters.
  emptyHint_->setText(emptyHint(reports_.empty()));
  listHeader_->setVisible(list);
  std::vector<const Json*> shown;
  std::vector<ReportRowTexts> texts;
  if (list) {
    const auto& sets = state().backupSets();
    shown.reserve(listed.size());
    texts.reserve(listed.size());
    for (std::size_t i : listed) {
      // Points into reports_ instead of copying the JSON, so these pointers hold only until
      // applyLoaded() next replaces the array.
      shown.push_back(&reports_[i]);
      texts.push_back(rowTexts_[i]);
      // Set on the copy just added, leaving rowTexts_ untouched, so a set that is removed or comes
      // back shows correctly at the next redraw.
      texts.back().archived = isArchived(reports_[i], sets);
    }
  }
  list_->setVisible(list);
  // Called in every state, also when the list is hidden; both vectors are then empty, which takes
  // the earlier rows away from the list.
  list_->display(std::move(shown), std::move(texts));
}

}  // namespace corvane::ui
