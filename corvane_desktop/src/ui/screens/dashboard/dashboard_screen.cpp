/*
 * Builds the dashboard's widgets once in the constructor and afterwards only writes new values
 * into them. sync() reads the state and the page clock, turns them into text through rule
 * functions such as statFigures() and protectionState(), and hands each part its figures. Rows and
 * cards come from pools that grow on demand and hide what is surplus. The list of sets is driven
 * from the other side: syncSets() reports a count, and the scroll filler calls showSetRows() with
 * the window to fill. The encryption row stands outside sync(), because its answer comes from a
 * worker task.
 */
#include "ui/screens/dashboard/dashboard_screen.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "services/keys/encryption_key_service.h"
#include "ui/screens/dashboard/dashboard_parts.h"
#include "ui/screens/dashboard/dashboard_rules.h"
#include "ui/screens/dashboard/devices_section.h"
#include "ui/screens/dashboard/update_banner.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/formatting.h"
#include "ui/theme/icons.h"
#include "ui/widgets/encryption_seams.h"
#include "ui/widgets/scroll_filler.h"
#include "ui/widgets/stat_card.h"

namespace corvane::ui {

namespace {

// An upper bound, not a fixed number of rows: syncRecent() takes the smaller of this and the
// number of jobs, so seven jobs give five rows and two jobs give two.
constexpr std::size_t kRecentShown = 5;
// Set rows built before the first paint, and the height a row is taken to
// have until one is laid out.
constexpr std::size_t kFirstSetRows = 20;
constexpr int kSetRowEstimate = 56;

// The frame is made without a parent. It gets one when the layout holding it is attached to the
// page, so a caller must place the returned card in a layout.
QFrame* card(const QString& name) {
  auto* frame = new QFrame;
  frame->setObjectName(name);
  frame->setProperty("card", true);
  return frame;
}

// The margins are zeroed because the column sits inside a card that already has its own; the
// default layout margins would indent the rows against the card's headings.
QVBoxLayout* column(QWidget* parent, int spacingPx = spacing::s) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacingPx);
  return layout;
}

// A centred placeholder: an icon over a title and a muted line.
QFrame* placeholder(const QString& name, const QString& icon, const QColor& colour, const QString& title,
                    const QString& detail, const QString& frameStyle, QLabel** detailOut = nullptr) {
  auto* box = new QFrame;
  box->setObjectName(name);
  // Object names here contain dots, and in a style sheet selector a bare dot starts a class name.
  // Escaping turns dashboard.idle into dashboard\.idle, so the rule matches this one frame. The
  // second rule keeps the labels inside free of a background and border of their own.
  box->setStyleSheet(QStringLiteral("QFrame#%1 { %2 } QLabel { background: transparent; border: none; }")
                         .arg(QString(name).replace(QLatin1Char('.'), QStringLiteral("\\.")), frameStyle));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(spacing::l, spacing::l + 4, spacing::l, spacing::l + 4);
  layout->setSpacing(spacing::xs);
  layout->addWidget(iconLabel(icon, 32, colour), 0, Qt::AlignHCenter);
  auto* t = named(textLabel(title, 14, QFont::DemiBold), name + QStringLiteral(".title"));
  t->setAlignment(Qt::AlignHCenter);
  layout->addWidget(t);
  auto* d = named(muted(wrappedLabel(detail, 12)), name + QStringLiteral(".detail"));
  d->setAlignment(Qt::AlignHCenter);
  layout->addWidget(d);
  // The frame carries both texts as one accessible name, so a screen reader that lands on the box
  // gets the title and the detail together.
  box->setAccessibleName(title + QStringLiteral(". ") + detail);
  // Gives the caller the detail label for later changes. The jobs card keeps it, since its wording
  // depends on the sets; the placeholder for missing sets has a fixed text and passes nothing.
  if (detailOut) *detailOut = d;
  return box;
}

// Visibility is asked relative to the given ancestor, so a row counts as shown when neither it nor
// a parent below that ancestor is hidden, even while the page itself is not on screen. Pool order
// is kept, which is also the order in the layout.
template <class Row>
std::vector<Row*> visibleOf(const std::vector<Row*>& pool, const QWidget* within) {
  std::vector<Row*> shown;
  for (Row* row : pool) {
    if (row->isVisibleTo(within)) shown.push_back(row);
  }
  return shown;
}

// Grows `pool` (new rows appended to `layout` after `offset` widgets) and
// shows its first `count` rows.
template <class Row, class Make>
void fitPool(std::vector<Row*>& pool, QVBoxLayout* layout, int offset, std::size_t count, Make make) {
  // The pool only grows. A later, smaller count hides rows instead of deleting them, so pointers
  // to rows stay valid and the next growth reuses them.
  while (pool.size() < count) {
    Row* row = make();
    // The position is worked out before the row joins the pool. With offset 0 and two rows in the
    // pool, the next goes to position 2, right behind them and ahead of whatever follows, such as
    // a placeholder.
    layout->insertWidget(offset + static_cast<int>(pool.size()), row);
    pool.push_back(row);
  }
  // Covers old and new rows alike: with five in the pool and a count of three, rows 0 to 2 are
  // shown and 3 and 4 hidden. Hidden rows keep their last content, so callers must display() every
  // row they ask for.
  for (std::size_t i = 0; i < pool.size(); ++i) pool[i]->setVisible(i < count);
}

// Both sides of an age go through this conversion, so timeAgo() compares two values of the same
// kind.
QDateTime wall(SystemTime t) { return QDateTime::fromMSecsSinceEpoch(epochMillis(t)); }

}  // namespace

// The order matters: the build functions assign the widget pointers, most of which have no initial
// value in the class, and sync() uses them without a check. A new part must therefore be created
// before the first sync() below.
DashboardScreen::DashboardScreen(PageContext& context, QWidget* parent)
    : Page(context, QStringLiteral("screen.dashboard"), parent),
      now_([] { return std::chrono::system_clock::now(); }) {
  setAccessibleName(QStringLiteral("Dashboard"));
  const ScrollingColumn frame = addScrollingColumn(QStringLiteral("dashboard"), spacing::page, spacing::l);
  auto* layout = frame.column;

  // The update banner stands first while a release is offered.
  layout->addWidget(new UpdateBanner(context, this));

  layout->addLayout(buildHeader());
  protection_ = new ProtectionBanner;
  layout->addWidget(protection_);
  layout->addLayout(buildStats());
  // Jobs (three fifths) beside sets and this device (two fifths).
  auto* pair = new QHBoxLayout;
  // Both cards are aligned to the top, so the shorter one keeps its own height instead of
  // stretching to match its neighbour.
  pair->setSpacing(spacing::l);
  pair->addWidget(buildJobsCard(), 3, Qt::AlignTop);
  pair->addWidget(buildSetsCard(*frame.area), 2, Qt::AlignTop);
  layout->addLayout(pair);

  // The section gets a function that calls now_ each time, not a copy of the clock. A clock set
  // later through setClock() therefore reaches the device ages too.
  devices_ = new RegisteredDevicesSection(context, [this] { return now_(); });
  layout->addWidget(devices_);

  sync();
  // Ages ("5m ago", "Synced 2h ago") move on without any change of the state.
  refreshEncryption();
  // Both calls are needed on each tick, because sync() leaves the encryption row as it is.
  context.bridge.runEvery(std::chrono::seconds(30), this, [this] {
    sync();
    refreshEncryption();
  });
}

// The title and the heartbeat badge.
QHBoxLayout* DashboardScreen::buildHeader() {
  auto* header = new QHBoxLayout;
  auto* title =
      named(textLabel(QStringLiteral("Dashboard"), 24, QFont::Bold), QStringLiteral("screen.dashboard.title"));
  header->addWidget(title, 1);
  heartbeat_ = new HeartbeatBadge(context().bridge);
  connect(heartbeat_->button(), &QToolButton::clicked, this, [this] { sendHeartbeat(); });
  header->addWidget(heartbeat_, 0, Qt::AlignVCenter);
  return header;
}

QHBoxLayout* DashboardScreen::buildStats() {
  auto* stats = new QHBoxLayout;
  stats->setSpacing(spacing::l);
  setsCard_ = new StatCard(QStringLiteral("folder"), AppTheme::brand(), QStringLiteral("Backup Sets"), {}, {});
  setsCard_->setName(QStringLiteral("dashboard.stat.sets"));
  // The trailing 0.0 gives this card a starting fraction, which the other three do not get; it is
  // also the one card on which syncStats() calls setFraction().
  storageCard_ = new StatCard(QStringLiteral("cloud_upload"), AppTheme::brand(), QStringLiteral("Storage Used"), {},
                              {}, 0.0);
  storageCard_->setName(QStringLiteral("dashboard.stat.storage"));
  healthCard_ = new StatCard(QStringLiteral("verified_user"), AppTheme::success(), QStringLiteral("Backup Health"),
                             {}, {});
  healthCard_->setName(QStringLiteral("dashboard.stat.health"));
  dedupCard_ = new StatCard(QStringLiteral("content_copy"), AppTheme::warning(), QStringLiteral("Dedup Savings"), {},
                            {});
  dedupCard_->setName(QStringLiteral("dashboard.stat.dedup"));
  // The equal stretch factors share the width evenly, whatever the length of the texts in the
  // cards.
  for (StatCard* c : {setsCard_, storageCard_, healthCard_, dedupCard_}) stats->addWidget(c, 1);
  return stats;
}

// The active job (or that there is none) over the recent jobs.
QFrame* DashboardScreen::buildJobsCard() {
  auto* left = card(QStringLiteral("dashboard.jobs"));
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(spacing::l + 4, spacing::l, spacing::l + 4, spacing::l);
  leftLayout->setSpacing(spacing::s);
  activeHeading_ =
      named(textLabel(QStringLiteral("Active Job"), 16, QFont::Bold), QStringLiteral("dashboard.activeHeading"));
  leftLayout->addWidget(activeHeading_);
  auto* active = new QWidget;
  activeLayout_ = column(active);
  idle_ = placeholder(QStringLiteral("dashboard.idle"), QStringLiteral("check_circle"), AppTheme::success(),
                      QStringLiteral("No active jobs"), QStringLiteral("All backups are up to date"),
                      QStringLiteral("background: rgba(34,197,94,18); border-radius: 10px;"), &idleDetail_);
  // The placeholder goes in first but ends up last: syncActive() inserts the job cards from
  // position 0 and the restore cards after them, which pushes it down.
  activeLayout_->addWidget(idle_);
  leftLayout->addWidget(active);
  auto* recentTitle =
      named(textLabel(QStringLiteral("Recent Jobs"), 16, QFont::Bold), QStringLiteral("dashboard.recentHeading"));
  recentTitle->setContentsMargins(0, spacing::s, 0, 0);
  leftLayout->addWidget(recentTitle);
  auto* recent = new QWidget;
  recentLayout_ = column(recent, 2);
  noHistory_ =
      named(muted(wrappedLabel(QStringLiteral("No backup history yet"), 13)), QStringLiteral("dashboard.noHistory"));
  // As with the idle placeholder, the job rows are inserted ahead of this label, so it stays at
  // the end of the column and is merely hidden once there are jobs.
  recentLayout_->addWidget(noHistory_);
  leftLayout->addWidget(recent);
  leftLayout->addStretch(1);
  return left;
}

// The backup sets, grown as the page scrolls (`scroll`), over this device's facts.
QFrame* DashboardScreen::buildSetsCard(QScrollArea& scroll) {
  auto* right = card(QStringLiteral("dashboard.setsCard"));
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(spacing::l + 4, spacing::l, spacing::l + 4, spacing::l);
  rightLayout->setSpacing(spacing::s);
  rightLayout->addWidget(
      named(textLabel(QStringLiteral("Backup Sets"), 16, QFont::Bold), QStringLiteral("dashboard.setsHeading")));
  auto* sets = new QWidget;
  setsLayout_ = column(sets, 2);
  noSets_ = placeholder(QStringLiteral("dashboard.noSets"), QStringLiteral("folder_open"), AppTheme::muted(),
                        QStringLiteral("No backup sets configured"), QStringLiteral("Go to Backup tab to add folders"),
                        QStringLiteral("border: 1px dashed %1; border-radius: 10px;").arg(AppTheme::border().darker(115).name()));
  setsLayout_->addWidget(noSets_);
  rightLayout->addWidget(sets);
  // Only the rows near the view exist; the filler's spacers stand for the
  // others, so the scroll bar spans every set.
  setsFiller_ = new ScrollFiller(scroll, *sets, *setsLayout_, context().bridge.loop(), kFirstSetRows, kSetRowEstimate,
                                 [this](std::size_t first, std::size_t last) { showSetRows(first, last); });
  auto* divider = new QFrame;
  divider->setProperty("divider", true);
  rightLayout->addWidget(divider);
  rightLayout->addWidget(
      named(textLabel(QStringLiteral("This Device"), 16, QFont::Bold), QStringLiteral("dashboard.deviceHeading")));
  deviceName_ = new InfoRow(QStringLiteral("Name"), QStringLiteral("dashboard.info.name"));
  os_ = new InfoRow(QStringLiteral("OS"), QStringLiteral("dashboard.info.os"));
  encryption_ = new InfoRow(QStringLiteral("Encryption"), QStringLiteral("dashboard.info.encryption"));
  deviceId_ = new InfoRow(QStringLiteral("Device ID"), QStringLiteral("dashboard.info.deviceId"));
  for (InfoRow* row : {deviceName_, os_, encryption_, deviceId_}) rightLayout->addWidget(row);
  return right;
}

// Nothing is deleted by hand: the pools and pointers refer to widgets that belong to their Qt
// parents and go with them.
DashboardScreen::~DashboardScreen() = default;

// Repaints at once, so the ages follow the new clock without waiting for the next tick. The
// function must be callable, since sync() calls it without a check and an empty one would throw.
void DashboardScreen::setClock(std::function<SystemTime()> now) {
  now_ = std::move(now);
  sync();
}

// The pointer is borrowed and is used later on a worker, so the service must outlive the reads
// started with it. A null pointer goes back to the context's service or the process's own.
void DashboardScreen::setKeyService(EncryptionKeyService* keys) {
  keys_ = keys;
  refreshEncryption();
}

void DashboardScreen::sync() {
  AppState& s = state();
  heartbeat_->display(heartbeatText(s.lastHeartbeatAt(), now_()), s.heartbeatInFlight());
  ProtectionInput in;
  in.activeJob = s.activeJob();
  in.activeRestore = s.activeRestore();
  // The progress is looked up by the restore's id, so there must be a restore first; without one
  // the field keeps its default.
  if (in.activeRestore) in.restoreProgress = s.restoreProgressFor(in.activeRestore->id());
  // Calling front() on an empty list is undefined, hence the check. The list has its newest job
  // first, an order that syncRecent() relies on as well.
  if (!s.recentJobs().empty()) in.newestJob = s.recentJobs().front();
  in.sets = &s.backupSets();
  protection_->display(protectionState(in));
  syncStats();
  syncActive();
  syncRecent();
  syncSets();
  syncDevice();
  devices_->sync();
}

// Gathers the raw numbers into one StatInput and lets statFigures() derive all the texts, so
// rounding and wording are kept out of the widgets. A new figure needs an input here, a rule there
// and a setter call below.
void DashboardScreen::syncStats() {
  AppState& s = state();
  StatInput in;
  in.setCount = static_cast<int>(s.backupSets().size());
  const SetCounts counts = setCounts(s.backupSets());
  in.activeSetCount = counts.active;
  in.otherDeviceSetCount = counts.otherDevices;
  in.storedElsewhere = bytesStoredElsewhere(s.backupSets());
  in.storageUsed = s.settings().storageUsedBytes;
  in.storageLimit = s.settings().storageLimitBytes;
  in.successful = s.successfulJobCount();
  in.failed = s.failedJobCount();
  in.healthPercent = s.backupHealthPercent();
  in.backedUp = s.totalBackedUpBytes();
  in.uploaded = s.totalUploadedBytes();
  const StatFigures f = statFigures(in);
  setsCard_->setValue(f.setsValue);
  setsCard_->setSubtitle(f.setsSubtitle);
  storageCard_->setValue(f.storageValue);
  storageCard_->setSubtitle(f.storageSubtitle);
  storageCard_->setFraction(f.storageFraction);
  healthCard_->setValue(f.healthValue);
  healthCard_->setSubtitle(f.healthSubtitle);
  dedupCard_->setValue(f.dedupValue);
  dedupCard_->setSubtitle(f.dedupSubtitle);
}

void DashboardScreen::syncActive() {
  AppState& s = state();
  const std::vector<BackupJob> jobs = s.activeJobs();
  const std::vector<BackupJob> restores = s.activeRestores();
  activeHeading_->setText(activeHeading(jobs.size() + restores.size()));
  AppStateBridge& bridge = context().bridge;
  // Job cards start at position 0 and therefore stand above the restore cards. If this pool grows
  // later, the new card is inserted before the existing restore cards and moves them down.
  fitPool(jobCards_, activeLayout_, 0, jobs.size(), [&bridge] { return new ActiveJobCard(bridge); });
  for (std::size_t i = 0; i < jobs.size(); ++i) jobCards_[i]->display(jobs[i]);
  // The offset is the size of the pool, not the number of running jobs, because hidden cards still
  // occupy places in the layout. With two job cards made and one job running, the first restore
  // card goes to position 2; position 1 would put it between the job cards.
  fitPool(restoreCards_, activeLayout_, static_cast<int>(jobCards_.size()), restores.size(),
          [&bridge] { return new ActiveRestoreCard(bridge); });
  for (std::size_t i = 0; i < restores.size(); ++i) {
    restoreCards_[i]->display(restores[i], s.restoreProgressFor(restores[i].id()));
  }
  idle_->setVisible(jobs.empty() && restores.empty());
  // Nothing running is not the same as everything being protected.
  const QString detail = upToDate(s.backupSets()) ? QStringLiteral("All backups are up to date")
                                                  : QStringLiteral("Nothing is running right now");
  if (idleDetail_->text() != detail) idleDetail_->setText(detail);
}

void DashboardScreen::syncRecent() {
  const auto& jobs = state().recentJobs();
  const std::size_t shown = std::min(jobs.size(), kRecentShown);
  noHistory_->setVisible(jobs.empty());
  fitPool(jobRows_, recentLayout_, 0, shown, [] { return new JobRow; });
  // Read once, so the ages in all rows are measured from the same moment.
  const QDateTime now = wall(now_());
  for (std::size_t i = 0; i < shown; ++i) {
    jobRows_[i]->display(jobs[i], currentSetName(state().backupSets(), jobs[i]),
                         timeAgo(wall(jobs[i].startedAt().time), now));
  }
}

// Passes on the count alone. Which sets get a row depends on the scroll position, which the filler
// knows and this method does not.
void DashboardScreen::syncSets() {
  const auto& sets = state().backupSets();
  noSets_->setVisible(sets.empty());
  if (setsFiller_) setsFiller_->setCount(sets.size());
}

void DashboardScreen::showSetRows(std::size_t first, std::size_t last) {
  // The rows are a pool reused wherever the window is: the sets [first,
  // last) in order, between the filler's spacers.
  const auto& sets = state().backupSets();
  // The window may reach past the list, for instance after sets were removed. With 20 sets, 18 to
  // 30 becomes 18 to 20, which is two rows, and 25 to 30 becomes 20 to 20, which is none. The end
  // is clamped first, so the unsigned difference below cannot wrap around.
  last = std::min(last, sets.size());
  first = std::min(first, last);
  // New rows go in where the filler says its first row belongs. The fallback of 0 covers a call
  // made while the filler is still being constructed, when the member is null.
  fitPool(setRows_, setsLayout_, setsFiller_ ? setsFiller_->firstIndex() : 0, last - first,
          [] { return new BackupSetRow; });
  // Row 0 of the pool shows the set at first, so after scrolling the same widget stands for
  // another set. A row pointer must not be taken as the identity of a set.
  for (std::size_t i = first; i < last; ++i) setRows_[i - first]->display(sets[i]);
}

void DashboardScreen::syncDevice() {
  AppState& s = state();
  deviceName_->setValue(QString::fromStdString(s.deviceName()));
#ifdef _WIN32
  os_->setValue(QString::fromStdString(s.osVersion()));
#else
  // This machine's own system (what the account is told may say otherwise).
  os_->setValue(QString::fromStdString(s.osVersionText()));
#endif
  // An id that is missing and one that is empty are shown alike, as not registered.
  const auto& id = s.settings().deviceId;
  deviceId_->setValue(id && !id->empty() ? QString::fromStdString(*id) : QStringLiteral("Not registered"));
}

void DashboardScreen::refreshEncryption() {
  // The key service reads its files (and opens its database on first use):
  // a worker's job. The row keeps its last text until the answer.
  EncryptionKeyService* keys = keys_;
  // The service is chosen here on the GUI thread and captured by value, so the task on the worker
  // does not touch the page's members.
  if (!keys && context().encryption) keys = context().encryption->keys;
  // The page may be closed before the answer arrives. The guarded pointer turns null when the row
  // is destroyed, and the answer is then dropped.
  QPointer<InfoRow> row(encryption_);
  context().bridge.callFor<QString>(
      [keys] {
        // The process's service is fetched inside the task and only when no other was given, so
        // its first use does not hold up the GUI thread.
        EncryptionKeyService& service = keys ? *keys : EncryptionKeyService::instance();
        bool configured = false;
        try {
          configured = service.isConfigured();
        } catch (const std::exception& e) {
          // After a failed read configured stays false, so the row gets the text for a key that is
          // not set up and the log holds the reason.
          qWarning().noquote() << "DashboardScreen: reading the key setup failed:" << e.what();
        }
        return encryptionStateText(configured, service.isUnlocked());
      },
      this, [row](QString text) {
        if (row) row->setValue(text);
      });
}

void DashboardScreen::sendHeartbeat() {
  AppState& s = state();
  // The answer can come after the page has gone, so the callback goes through this guarded pointer
  // instead of this. It is tested once more after the call, before the badge is touched.
  QPointer<DashboardScreen> self(this);
  s.sendHeartbeatNow([self](const AppState::HeartbeatAttempt& attempt) {
    // Someone who has moved on to another page gets no message about this attempt; the badge takes
    // the result from the state at its next sync().
    if (!self || !self->isVisible()) return;
    using Outcome = AppState::HeartbeatAttempt::Outcome;
    // One already under way answers for itself; the button was disabled meanwhile.
    if (attempt.outcome == Outcome::alreadyRunning) return;
    if (attempt.outcome == Outcome::answered) {
      self->context().presenter.showMessage(QStringLiteral("Status synced."), MessageKind::success,
                                            std::chrono::seconds(2));
      return;
    }
    // Reached by every outcome other than answered and alreadyRunning, so an outcome added later
    // would be reported as a failure unless it gets its own branch.
    self->context().presenter.showMessage(QStringLiteral("Status sync failed; the next heartbeat tries again"),
                                          MessageKind::error, std::chrono::seconds(4));
  });
  // The in-flight mark is set already: the button is disabled from this turn on.
  if (self) heartbeat_->display(heartbeatText(s.lastHeartbeatAt(), now_()), s.heartbeatInFlight());
}

// These four leave out the surplus rows of the pools, so callers see what is displayed and not
// what has been allocated. The pointers stay good, but a row may show something else after the
// next sync().
std::vector<ActiveJobCard*> DashboardScreen::activeJobCards() const { return visibleOf(jobCards_, this); }
std::vector<ActiveRestoreCard*> DashboardScreen::activeRestoreCards() const { return visibleOf(restoreCards_, this); }
std::vector<JobRow*> DashboardScreen::jobRows() const { return visibleOf(jobRows_, this); }
std::vector<BackupSetRow*> DashboardScreen::setRows() const { return visibleOf(setRows_, this); }

}  // namespace corvane::ui
