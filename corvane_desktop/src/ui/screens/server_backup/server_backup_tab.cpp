/*
 * Draws the Server Backup tab from the application state and hands each click on to a shared flow.
 * The constructor builds the workload cards and an empty area for the sets. From then on sync()
 * alone fills in detection results and set cards, both on each state change and on turns it queues
 * for itself while a long list is still being built. Clicks carry only an id: the handlers look
 * the set up again in the current state, and whatever they change comes back as another sync().
 */
#include "ui/screens/server_backup/server_backup_tab.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <QtCore/QPointer>

#include <algorithm>

#include "ui/helpers/delete_set_flow.h"
#include "ui/helpers/run_now_gate.h"
#include "ui/helpers/take_over_set_flow.h"
#include "ui/platform/log_opener.h"
#include "ui/screens/server_backup/bmr_backup_wizard.h"
#include "ui/screens/server_backup/hyperv_backup_wizard.h"
#include "ui/screens/server_backup/server_card_grid.h"
#include "ui/screens/server_backup/server_set_card.h"
#include "ui/screens/server_backup/server_tab_rules.h"
#include "ui/screens/server_backup/sql_backup_wizard.h"
#include "ui/screens/server_backup/system_state_backup_wizard.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/confirm_stop.h"
#include "ui/widgets/page_heading.h"

namespace corvane::ui {

namespace {

// One workload card's fixed content. The id does three jobs: it ends the card's object name, is
// what a click passes to openWizard(), and must match one of the strings compared there. notReady
// goes to the card along with the detection result.
struct Workload {
  const char* id;
  const char* icon;
  const char* title;
  const char* description;
  const char* notReady;
};
// The order is load-bearing: sync() pairs row i with card i of the grid and with entry i of its
// ready array. Index 1, for instance, must be SQL Server in all three, so a row added or moved
// here needs the same change there.
constexpr Workload kWorkloads[] = {
    {"hyperv", "dns", "Hyper-V VM Backup", "Image-level backup with application-aware VSS snapshots.",
     "Hyper-V role not installed"},
    {"sql", "storage", "SQL Server", "Full, differential, and transaction log backups via Windows auth.",
     "No SQL Server detected"},
    {"bmr", "settings_backup_restore", "Bare-Metal Recovery",
     "Full system image of the system and chosen data volumes, restored to a drive and booted from installation "
     "media.",
     "wbadmin not available"},
    {"sysstate", "shield", "System State", "Active Directory, registry, boot configuration, COM+, IIS metabase.",
     "wbadmin not available"},
};

// Set cards built at once (more than a window shows), then per turn.
constexpr std::size_t kFirstCards = 12;
constexpr std::size_t kCardsPerTurn = 40;

}  // namespace

ServerBackupTab::ServerBackupTab(PageContext& context, ServerWizardSeams ports, QWidget* parent)
    : Page(context, QStringLiteral("serverBackup"), parent), ports_(std::move(ports)) {
  const ScrollingColumn frame = addScrollingColumn({}, spacing::page, spacing::s);
  frame.area->setObjectName(QStringLiteral("serverBackup.scroll"));
  QWidget* content = frame.content;
  auto* column = addPageHeading(content, QStringLiteral("Server Backup"),
                                QStringLiteral("Protect virtual machines, SQL databases, and entire server state with "
                                               "image-level, application-aware backups."));
  column->addSpacing(spacing::l);
  grid_ = new ServerCardGrid;
  grid_->setObjectName(QStringLiteral("serverBackup.cards"));
  for (const Workload& w : kWorkloads) {
    auto* card = new WorkloadCard(QStringLiteral("serverBackup.card.") + QLatin1String(w.id), QString::fromUtf8(w.icon),
                                  QString::fromUtf8(w.title), QString::fromUtf8(w.description));
    const QString id = QString::fromUtf8(w.id);
    connect(card, &WorkloadCard::clicked, this, [this, id] { openWizard(id); });
    grid_->addCard(card);
  }
  column->addWidget(grid_);
  column->addSpacing(spacing::xl);
  setsTitle_ = new QLabel(QStringLiteral("Existing Server Backup Sets"));
  setsTitle_->setObjectName(QStringLiteral("serverBackup.setsTitle"));
  setsTitle_->setTextFormat(Qt::PlainText);
  setsTitle_->setFont(AppTheme::font(16, QFont::Bold));
  column->addWidget(setsTitle_);
  setsHost_ = content;
  // A layout of its own inside the column, so that cards added later land between the title and
  // the closing stretch instead of after it.
  setsLayout_ = new QVBoxLayout;
  setsLayout_->setSpacing(spacing::s);
  column->addLayout(setsLayout_);
  column->addStretch(1);
  connect(&context.bridge, &AppStateBridge::changed, this, [this] { sync(); });
  // Draws what the state already holds, since the signal reports only later changes. It has to
  // come last: sync() uses the grid, the title and the sets layout created above.
  sync();
}

// Safe to repeat at any time: it compares the cards that exist with the sets in the state, adds
// what is missing up to the batch limit, and refills every card in use.
void ServerBackupTab::sync() {
  const AppState& s = state();
  const bool ready[] = {s.hypervStatus() == HypervStatus::available,
                        s.sqlServerStatus() == SqlServerStatus::available, s.bmrStatus() == BmrStatus::available,
                        s.systemStateStatus() == SystemStateStatus::available};
  for (std::size_t i = 0; i < grid_->cards().size(); ++i)
    grid_->cards()[i]->setStatus(ready[i], QString::fromUtf8(kWorkloads[i].notReady));

  // These pointers lead into the state's own list, so they are used only within this call and
  // never kept.
  std::vector<const BackupSet*> sets;
  for (const auto& set : s.backupSets())
    if (set.isServerBackup()) sets.push_back(&set);
  setsTitle_->setVisible(!sets.empty());
  // The first screenful of cards at once, the rest a batch a turn of the loop:
  // the tab shows at once and the window keeps answering however many sets
  // there are.
  const std::size_t wanted = std::min(sets.size(), cards_.size() + (cards_.empty() ? kFirstCards : kCardsPerTurn));
  // With 100 server sets the successive passes end at 12, 52, 92 and 100 cards. When there are
  // already enough cards the loop does nothing; cards are never removed here.
  while (cards_.size() < wanted) {
    auto* card = new ServerSetCard(setsHost_);
    setsLayout_->addWidget(card);
    cards_.push_back(card);
    // The handlers capture the card, not a set id, because a card is bound to a position: after a
    // deletion the same card may show another set. setId() is therefore read at the moment of the
    // click.
    connect(card, &ServerSetCard::runNow, this, [this, card] { runNow(card->setId()); });
    connect(card, &ServerSetCard::cancelRun, this, [this, card] { confirmCancel(card->setId()); });
    connect(card, &ServerSetCard::remove, this, [this, card] {
      for (const auto& set : state().backupSets())
        if (set.id() == card->setId()) runDeleteSetFlow(context(), this, set, &pageNotice());
    });
    connect(card, &ServerSetCard::viewLog, this, [this, card] { viewLog(card->setId()); });
    connect(card, &ServerSetCard::takeOver, this, [this, card] {
      for (const auto& set : state().backupSets()) {
        if (set.id() != card->setId() || !set.ownedByAnotherDevice()) continue;
        runTakeOverSetFlow(context(), this, set, ownerName(set), &pageNotice());
      }
    });
  }
  // Clock and machine list are read once, so all cards of a pass are judged against the same
  // values.
  const QDateTime now = now_ ? now_() : QDateTime::currentDateTime();
  const std::vector<HypervVmInfo> vms = s.hypervVMs();
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    ServerSetCard* card = cards_[i];
    // Surplus cards are hidden and kept for reuse: when five sets become three, the last two cards
    // disappear until the list grows again.
    card->setVisible(i < sets.size());
    if (i >= sets.size()) continue;
    const BackupSet& set = *sets[i];
    // An unsettled takeover message takes precedence over the ordinary taken-over line.
    const std::optional<std::string> unsettled = s.unsettledTakeOverOf(set.id());
    card->show(set, s.isSetRunning(set.id()), staleVmInfo(set, vms), serverSetSummary(set, now),
               unsettled ? std::optional<QString>(QString::fromStdString(*unsettled))
                         : takenOverText(set, ownerName(set)));
  }
  // The flag keeps at most one continuation queued, however many state changes arrive meanwhile.
  // It is cleared before sync() runs so that pass can queue the next one. With the tab as context
  // object, Qt drops the queued call if the tab is destroyed first.
  if (cards_.size() < sets.size() && !morePending_) {
    morePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          morePending_ = false;
          sync();
        },
        Qt::QueuedConnection);
  }
}

QString ServerBackupTab::ownerName(const BackupSet& set) {
  if (!set.ownedByAnotherDevice() || !set.owningDeviceId()) return QString();
  for (const RegisteredDevice& d : state().registeredDevices()) {
    if (sameDeviceId(d.id, *set.owningDeviceId())) return QString::fromStdString(d.displayName());
  }
  return QString();
}

WizardShell* ServerBackupTab::openWizard(const QString& workload) {
  WizardShell* wizard = nullptr;
  if (workload == QLatin1String("hyperv"))
    wizard = new HypervBackupWizard(context(), ports_);
  else if (workload == QLatin1String("sql"))
    wizard = new SqlBackupWizard(context(), ports_);
  else if (workload == QLatin1String("bmr"))
    wizard = new BmrBackupWizard(context(), ports_);
  else if (workload == QLatin1String("sysstate"))
    wizard = new SystemStateBackupWizard(context(), ports_);
  // An unknown workload id shows nothing and gives the caller null.
  if (!wizard) return nullptr;
  // The tab does not wait for the answer: a saved set arrives through the state.
  showWizard(context().presenter, wizard);
  return wizard;
}

void ServerBackupTab::runNow(const std::string& setId) {
  for (const auto& set : state().backupSets()) {
    if (set.id() != setId) continue;
    // A copy: the gate may wait on dialogs while the state's list changes.
    const BackupSet chosen = set;
    runSetNow(context(), this, chosen, gate_ ? gate_ : RunNowGate(gateRunNow));
    // Leaving here matters beyond saving time: the list may have changed during the gate's
    // dialogs, so the loop must not step on.
    return;
  }
}

void ServerBackupTab::confirmCancel(const std::string& setId) {
  // The answer may come after the tab is gone; the guarded pointer then turns null and the answer
  // is ignored.
  QPointer<ServerBackupTab> self(this);
  std::string type;
  for (const auto& set : state().backupSets())
    if (set.id() == setId) type = set.backupType();
  confirmStop(context().presenter, QStringLiteral("Cancel running backup?"), backupCancelText(type),
              QStringLiteral("Cancel backup"), [self, setId](bool yes) {
                if (self && yes) self->state().cancelBackup(setId);
              });
}

// Does nothing for an unknown set or one without a recorded log path. If opening fails, the
// message includes the path so the user can find the file by hand.
void ServerBackupTab::viewLog(const std::string& setId) {
  for (const auto& set : state().backupSets()) {
    if (set.id() != setId || !set.lastRunLogPath()) continue;
    const std::string path = *set.lastRunLogPath();
    if (!openRunLog(context().urls, path))
      context().presenter.showMessage(QStringLiteral("Could not open log. File path: ") + QString::fromStdString(path),
                                      MessageKind::error, std::chrono::seconds(8));
    return;
  }
}

}  // namespace corvane::ui
