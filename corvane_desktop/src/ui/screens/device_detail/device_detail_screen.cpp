/*
 * Builds and drives the page about one registered device. The constructor makes the widgets once,
 * fills them through sync() and then starts a load with refresh(). After that the page has two
 * inputs: sync() re-reads the shared state for the header, the sets and the identity rows, while
 * the answer of fetchDeviceDetail() lands in detail_, error_ and loading_, which drawJobs() and
 * drawRefreshButton() turn into what is shown. Callbacks hold a QPointer to the page and check
 * closed_, so an answer that comes after closing or deletion is dropped.
 */
#include "ui/screens/device_detail/device_detail_screen.h"

#include <QtCore/QPointer>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "services/app_state/app_state_log.h"
#include "ui/screens/device_detail/device_alias_dialog.h"
#include "ui/screens/device_detail/device_detail_cards.h"
#include "ui/screens/device_detail/device_detail_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/progress_ring.h"

namespace corvane::ui {

namespace {

QLabel* sectionTitle(const QString& text, const QString& name) {
  auto* label = named(textLabel(text, 16, QFont::Bold), name);
  label->setContentsMargins(0, spacing::m, 0, 0);
  return label;
}

// The format is fixed to plain text, so a hint is never read as markup, whatever string is set
// later. The label starts empty: the sets hint gets its text in drawSets(), the jobs hint once in
// addJobs().
QLabel* emptyHint(const QString& name) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setProperty("muted", true);
  return label;
}

// The layout is installed on `parent`, so cards inserted later become children of that widget and
// are deleted with it. That is why the card vectors can hold plain pointers.
QVBoxLayout* column(QWidget* parent) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing::s);
  return layout;
}

}  // namespace

// An empty `now` is replaced here, so the rest of the class can call now_() without testing it.
DeviceDetailScreen::DeviceDetailScreen(PageContext& context, std::string deviceId, std::function<SystemTime()> now,
                                       QWidget* parent)
    : Page(context, QStringLiteral("screen.deviceDetail"), parent),
      deviceId_(std::move(deviceId)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {
  // The builders must all run before sync(): the widget pointers have no initial value in the
  // class, and sync() uses them in every section.
  buildAppBarActions();
  auto* layout = addScrollingColumn(QStringLiteral("device"), spacing::page, spacing::s).column;
  layout->addWidget(buildHeader());
  addSets(layout);
  addJobs(layout);
  addIdentity(layout);

  // sync() comes first so that the window title is set when the constructor returns;
  // openDeviceDetail() reads it right away. A virtual call from this constructor runs this class's
  // own sync().
  sync();
  refresh();
}

// The app bar's refresh button; the ring stands in its icon while loading.
void DeviceDetailScreen::buildAppBarActions() {
  auto* actions = new QWidget(this);
  actions->setObjectName(QStringLiteral("device.appBarActions"));
  auto* actionsLayout = new QHBoxLayout(actions);
  actionsLayout->setContentsMargins(0, 0, 0, 0);
  refresh_ = new QToolButton;
  refresh_->setObjectName(QStringLiteral("device.refresh"));
  refresh_->setToolTip(QStringLiteral("Refresh"));
  refresh_->setAccessibleName(QStringLiteral("Refresh"));
  refresh_->setAutoRaise(true);
  refresh_->setFixedSize(36, 36);
  refresh_->setIconSize(QSize(22, 22));
  // The ring is a child of the button and in no layout, so it is placed by hand: (36 - 16) / 2 =
  // 10 pixels from the left and top centres it. A change of the button or ring size has to be made
  // in these numbers too.
  refreshRing_ = new ProgressRing(context().bridge, 16, refresh_);
  refreshRing_->setObjectName(QStringLiteral("device.refresh.ring"));
  refreshRing_->move((36 - 16) / 2, (36 - 16) / 2);
  connect(refresh_, &QToolButton::clicked, this, [this] { refresh(); });
  actionsLayout->addWidget(refresh_);
  // The type is spelled out as QWidget* because a QVariant remembers the exact pointer type, and a
  // reader asks for it by that type.
  setProperty(kAppBarActions, QVariant::fromValue<QWidget*>(actions));
}

// The card with the platform icon, the name with its alias button and the line under it.
QFrame* DeviceDetailScreen::buildHeader() {
  auto* header = new QFrame;
  header->setObjectName(QStringLiteral("device.header"));
  header->setProperty("card", true);
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(spacing::xl, spacing::l + 4, spacing::xl, spacing::l + 4);
  headerLayout->setSpacing(spacing::l);
  platformIcon_ = new QLabel;
  platformIcon_->setObjectName(QStringLiteral("device.platformIcon"));
  platformIcon_->setFixedSize(56, 56);
  platformIcon_->setAlignment(Qt::AlignCenter);
  platformIcon_->setStyleSheet(QStringLiteral("background: rgba(6, 96, 193, 22); border-radius: 12px;"));
  headerLayout->addWidget(platformIcon_, 0, Qt::AlignTop);
  auto* headerTexts = new QVBoxLayout;
  headerTexts->setSpacing(spacing::xs);
  auto* nameRow = new QHBoxLayout;
  nameRow->setSpacing(spacing::s);
  name_ = new ElidedLabel;
  name_->setObjectName(QStringLiteral("device.name"));
  name_->setFont(AppTheme::font(20, QFont::Bold));
  name_->setMinimumWidth(0);
  // Preferred with a minimum of 0 lets the name take the width of its text but shrink when the row
  // is narrow. The stretch at the end of the row takes the spare width, so the edit button and the
  // chip stay right behind the name.
  name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  nameRow->addWidget(name_);
  editAlias_ = new QToolButton;
  editAlias_->setObjectName(QStringLiteral("device.editAlias"));
  editAlias_->setToolTip(QStringLiteral("Edit alias"));
  editAlias_->setAccessibleName(QStringLiteral("Edit alias"));
  editAlias_->setAutoRaise(true);
  editAlias_->setIcon(QIcon(iconPixmap(QStringLiteral("edit"), 18, AppTheme::muted())));
  connect(editAlias_, &QToolButton::clicked, this, [this] { openAliasDialog(); });
  nameRow->addWidget(editAlias_);
  thisDevice_ = new Chip(QStringLiteral("This device"), AppTheme::brand());
  thisDevice_->setObjectName(QStringLiteral("device.thisDevice"));
  nameRow->addWidget(thisDevice_);
  nameRow->addStretch(1);
  headerTexts->addLayout(nameRow);
  headerLine_ = new ElidedLabel;
  headerLine_->setObjectName(QStringLiteral("device.headerLine"));
  headerLine_->setFont(AppTheme::font(13));
  headerLine_->setColor(AppTheme::muted());
  headerLine_->setMinimumWidth(0);
  // Ignored drops the text's own width from the layout's reckoning, so a long line is fitted to
  // the card and does not widen it.
  headerLine_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  headerTexts->addWidget(headerLine_);
  headerLayout->addLayout(headerTexts, 1);
  return header;
}

// Only the hint is made here. The cards come from drawSets(), which inserts them above it as sets
// appear.
void DeviceDetailScreen::addSets(QVBoxLayout* layout) {
  layout->addWidget(sectionTitle(QStringLiteral("Backup Sets on This Device"), QStringLiteral("device.setsTitle")));
  auto* sets = new QWidget;
  sets->setObjectName(QStringLiteral("device.sets"));
  setsLayout_ = column(sets);
  setsHint_ = emptyHint(QStringLiteral("device.sets.hint"));
  setsLayout_->addWidget(setsHint_);
  layout->addWidget(sets);
}

// Recent jobs: one of the error row, the first-load ring, the cards, the hint.
void DeviceDetailScreen::addJobs(QVBoxLayout* layout) {
  layout->addWidget(sectionTitle(QStringLiteral("Recent Backup Jobs"), QStringLiteral("device.jobsTitle")));
  auto* jobs = new QWidget;
  jobs->setObjectName(QStringLiteral("device.jobs"));
  jobsLayout_ = column(jobs);
  jobsError_ = new DeviceErrorRow;
  // The order in this layout matters: error row at 0, ring at 1, hint last. drawJobs() inserts its
  // cards at index 2 and up, so another widget placed before the hint needs a change of that
  // offset.
  jobsLayout_->addWidget(jobsError_);
  jobsRing_ = new ProgressRing(context().bridge, 32);
  jobsRing_->setObjectName(QStringLiteral("device.jobs.ring"));
  jobsLayout_->addWidget(jobsRing_, 0, Qt::AlignHCenter);
  jobsHint_ = emptyHint(QStringLiteral("device.jobs.hint"));
  jobsHint_->setText(QStringLiteral("No backup runs recorded for this device yet."));
  jobsLayout_->addWidget(jobsHint_);
  layout->addWidget(jobs);
}

// All rows are made once and kept; drawIdentity() later fills or hides them.
void DeviceDetailScreen::addIdentity(QVBoxLayout* layout) {
  layout->addWidget(sectionTitle(QStringLiteral("Identity"), QStringLiteral("device.identityTitle")));
  auto* identity = new QFrame;
  identity->setObjectName(QStringLiteral("device.identity"));
  identity->setProperty("card", true);
  auto* identityLayout = new QVBoxLayout(identity);
  identityLayout->setContentsMargins(spacing::xl, spacing::m, spacing::xl, spacing::m);
  identityLayout->setSpacing(spacing::xs);
  // These labels are also keys: drawIdentity() looks each one up among the labels of
  // identityRows(), and a row whose label has no exact match there stays hidden.
  for (const char* label : {"Hostname", "Alias", "Platform", "OS Version", "Agent Version", "Device ID", "Status",
                            "Registered"}) {
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, spacing::xs, 0, spacing::xs);
    rowLayout->setSpacing(spacing::l);
    auto* name = new QLabel(QString::fromLatin1(label));
    name->setTextFormat(Qt::PlainText);
    name->setProperty("muted", true);
    name->setFixedWidth(130);
    rowLayout->addWidget(name, 0, Qt::AlignTop);
    auto* value = new QLabel;
    // The object name is the label without its spaces, so "OS Version" gives
    // "device.identity.OSVersion".
    value->setObjectName(QStringLiteral("device.identity.") + QString::fromLatin1(label).remove(' '));
    value->setTextFormat(Qt::PlainText);
    value->setWordWrap(true);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A stop of the Tab order, so a keyboard can reach, select and copy each value.
    value->setFocusPolicy(Qt::StrongFocus);
    value->setFont(AppTheme::font(14, QFont::Medium));
    rowLayout->addWidget(value, 1);
    identityLayout->addWidget(row);
    identity_.push_back({QString::fromLatin1(label), row, value});
  }
  layout->addWidget(identity);
}

// Looks the record up anew on each call and returns a copy, so a caller may keep it while the
// state's list changes.
RegisteredDevice DeviceDetailScreen::device() {
  const auto& list = state().registeredDevices();
  const auto it = std::find_if(list.begin(), list.end(), [&](const RegisteredDevice& d) { return d.id == deviceId_; });
  RegisteredDevice listed = it != list.end() ? *it : placeholderDevice(deviceId_, now_());
  // This machine's own record names the system it runs.
  const bool mine = deviceId_ == state().settings().deviceId;
  // For another device the version text passed is empty, so this machine's OS version is not
  // offered for a foreign record.
  return shownDeviceRecord(std::move(listed), mine, thisHostSystem(), mine ? state().osVersionText() : std::string());
}

// Redraws the whole page from the current state without asking the backend. The jobs are drawn
// again from the detail already held; only refresh() fetches a new one.
void DeviceDetailScreen::sync() {
  const RegisteredDevice shown = device();
  const QString title = QString::fromStdString(shown.displayName());
  setWindowTitle(title);
  setAccessibleName(title);
  const QString icon = platformIconName(shown.platform);
  if (icon != platformIconName_) {
    platformIconName_ = icon;
    platformIcon_->setPixmap(iconPixmap(icon, 32, AppTheme::brand()));
    platformIcon_->setAccessibleName(QString::fromStdString(shown.platform));
  }
  name_->setText(title);
  thisDevice_->setVisible(shown.id == state().settings().deviceId);
  headerLine_->setText(deviceHeaderLine(shown, now_()));
  drawSets(shown);
  drawIdentity(shown);
  drawJobs();
  drawRefreshButton();
}

// Cards are reused by position: the list grows to the largest number of sets seen and does not
// shrink. When two sets become one, the first card is given the remaining set and the second is
// hidden.
void DeviceDetailScreen::drawSets(const RegisteredDevice& shown) {
  const auto owned = setsOfDevice(state().backupSets(), deviceId_);
  while (setCards_.size() < owned.size()) {
    auto* card = new DeviceSetCard;
    // The index is the number of cards so far, which keeps them in order above the hint: the first
    // goes to 0 and moves the hint to 1, the second goes to 1.
    setsLayout_->insertWidget(static_cast<int>(setCards_.size()), card);
    setCards_.push_back(card);
  }
  for (std::size_t i = 0; i < setCards_.size(); ++i) {
    if (i < owned.size()) setCards_[i]->display(*owned[i]);
    setCards_[i]->setVisible(i < owned.size());
  }
  setsHint_->setText(noSetsHint(shown.id == state().settings().deviceId));
  setsHint_->setVisible(owned.empty());
}

// One JobsView value decides the visibility of every part, so the error row, the ring, the hint
// and the cards exclude each other. The view depends on whether a detail is held as well as on
// loading_, which is how a first load differs from a refresh.
void DeviceDetailScreen::drawJobs() {
  const std::vector<Json> jobs = recentJobsOf(detail_);
  const JobsView view = jobsView(error_.has_value(), loading_, detail_.has_value(), jobs.size());
  jobsError_->setVisible(view == JobsView::error);
  if (error_) jobsError_->setText(QStringLiteral("Could not load jobs: ") + *error_);
  jobsRing_->setVisible(view == JobsView::firstLoad);
  jobsHint_->setVisible(view == JobsView::empty);
  // Outside the cards view the count is 0, so the loops below make no card and hide those that
  // exist. They are kept, and display() fills them again when the view returns.
  const std::size_t shown = view == JobsView::cards ? jobs.size() : 0;
  while (jobCards_.size() < shown) {
    auto* card = new DeviceJobCard;
    // The 2 skips the error row and the ring: the first card goes to index 2, the second to 3, and
    // the hint moves down behind them.
    jobsLayout_->insertWidget(static_cast<int>(jobCards_.size()) + 2, card);
    jobCards_.push_back(card);
  }
  for (std::size_t i = 0; i < jobCards_.size(); ++i) {
    if (i < shown) jobCards_[i]->display(jobCardTexts(jobs[i]));
    jobCards_[i]->setVisible(i < shown);
  }
}

void DeviceDetailScreen::drawRefreshButton() {
  refresh_->setEnabled(!loading_);
  // The icon is taken away during a load because the ring sits in the middle of the same button
  // and would be drawn over it.
  refresh_->setIcon(loading_ ? QIcon() : QIcon(iconPixmap(QStringLiteral("refresh"), 22, AppTheme::ink())));
  refreshRing_->setVisible(loading_);
}

void DeviceDetailScreen::drawIdentity(const RegisteredDevice& shown) {
  const auto rows = identityRows(shown);
  for (IdentityRow& row : identity_) {
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == row.label; });
    row.row->setVisible(it != rows.end());
    // A field without a value has no entry in `rows`, such as the alias of a device that has none.
    // Its whole row is hidden, label included.
    if (it == rows.end()) continue;
    // Leave a selection alone while the value it covers stays.
    if (row.value->text() != it->second) row.value->setText(it->second);
    row.value->setAccessibleName(row.label + QStringLiteral(": ") + it->second);
  }
}

// Runs from the constructor and from the refresh button, which is disabled while loading_ is set,
// so clicks cannot start a second load over a running one.
void DeviceDetailScreen::refresh() {
  loading_ = true;
  // Only the error is cleared. detail_ stays, so the cards of an earlier load are back on screen
  // while this one runs.
  error_.reset();
  drawJobs();
  drawRefreshButton();
  QPointer<DeviceDetailScreen> self(this);
  // The callback captures a QPointer and not `this`, since the page may be deleted before the
  // answer comes. closed_ covers the time between closing and deletion, when the pointer is still
  // set.
  state().fetchDeviceDetail(deviceId_, [self](std::exception_ptr error, const Json& detail) {
    if (!self || self->closed_) return;  // closed meanwhile: nothing to show
    if (error) {
      // detail_ is left as it was on failure: the error takes the place of the cards now, and the
      // next refresh can show them again.
      self->error_ = QString::fromStdString(errorTextOf(error));
    } else {
      self->detail_ = detail;
    }
    self->loading_ = false;
    self->drawJobs();
    self->drawRefreshButton();
  });
}

// The dialog gets the device's own name and its present alias, or an empty text when it has none.
void DeviceDetailScreen::openAliasDialog() {
  const RegisteredDevice shown = device();
  auto* dialog = new DeviceAliasDialog(QString::fromStdString(shown.name),
                                       QString::fromStdString(shown.alias.value_or(std::string())));
  QPointer<DeviceAliasDialog> asked(dialog);
  QPointer<DeviceDetailScreen> self(this);
  context().presenter.ask(dialog, [self, asked](int result) {
    // The dialog is watched by its own QPointer because its text is read only here, after it has
    // ended. Any result other than `saved` leaves the alias alone.
    if (!self || self->closed_ || !asked || result != DeviceAliasDialog::saved) return;
    self->saveAlias(asked->trimmedAlias());
  });
}

// An empty text means removal and is sent as nullopt, not as an empty string. The callback only
// reports the outcome; the new name reaches the page when sync() next reads the state's list.
void DeviceDetailScreen::saveAlias(const QString& trimmed) {
  const std::optional<std::string> alias =
      trimmed.isEmpty() ? std::nullopt : std::optional<std::string>(trimmed.toStdString());
  QPointer<DeviceDetailScreen> self(this);
  Presenter* presenter = &context().presenter;
  state().updateDeviceAlias(alias, deviceId_, [self, presenter, trimmed, alias](std::exception_ptr error) {
    if (!self || self->closed_) return;
    if (error) {
      presenter->showMessage(QStringLiteral("Failed to update alias: ") + QString::fromStdString(errorTextOf(error)),
                             MessageKind::error);
    } else if (alias) {
      presenter->showMessage(QStringLiteral("Alias set to \"%1\".").arg(trimmed), MessageKind::success);
    } else {
      presenter->showMessage(QStringLiteral("Alias removed."), MessageKind::success);
    }
  });
}

DeviceDetailScreen* openDeviceDetail(PageContext& context, const std::string& deviceId,
                                     std::function<SystemTime()> now) {
  // The constructor has already started the load and set the title by the time the page is pushed.
  auto* page = new DeviceDetailScreen(context, deviceId, std::move(now));
  QPointer<DeviceDetailScreen> guard(page);
  // The close callback goes through a QPointer because the page may be gone when it runs.
  // markClosed() is what makes answers still under way return early.
  context.presenter.push(page, page->windowTitle(), [guard] {
    if (guard) guard->markClosed();
  });
  return page;
}

}  // namespace corvane::ui
