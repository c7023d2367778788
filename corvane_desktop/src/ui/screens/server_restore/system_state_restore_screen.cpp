/*
 * Takes the user from a confirmation through a running restore to a result, and on to a reboot if
 * one is needed. The constructor reads the facts from the restore point and builds the
 * confirmation and restoring panels; the result panel is added when a run ends. Ticking the box
 * enables the start button, runRestore hands the work and its callbacks to the shared server run,
 * and both a returned result and a raised error arrive in showResult. The reboot request runs
 * through the bridge and may be answered after the page has closed.
 */
#include "ui/screens/server_restore/system_state_restore_screen.h"

#include <QtCore/QPointer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "services/app_state/app_state_log.h"
#include "ui/screens/server_restore/server_restore_frame.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/flow_layout.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

namespace {

// An absolute path, so the program search path plays no part in what is started.
constexpr const char* kShutdownExe = "C:\\Windows\\System32\\shutdown.exe";

}  // namespace

// Uses the machine's real ports; the other constructor lets a caller pass its own, as the tests
// do.
SystemStateRestoreScreen::SystemStateRestoreScreen(PageContext& context, ManifestInfo restorePoint, QWidget* parent)
    : SystemStateRestoreScreen(context, std::move(restorePoint), machineServerRestoreSeams(), parent) {}

SystemStateRestoreScreen::SystemStateRestoreScreen(PageContext& context, ManifestInfo restorePoint,
                                                   ServerRestoreSeams ports, QWidget* parent)
    : ServerRestorePage(context,
                        {.objectName = QStringLiteral("screen.systemStateRestore"),
                         .prefix = QStringLiteral("sysstateRestore"),
                         .titleStart = QStringLiteral("Restore System State from ")},
                        std::move(restorePoint), std::move(ports), parent) {
  // Reads point_ because `restorePoint` has been moved from by now. The facts come first since the
  // confirmation panel is built from them.
  facts_ = readSystemStateFacts(point_);
  buildConfirmationPanel();
  note_ = restoreLabel(name("note"),
                       QStringLiteral("wbadmin is now overlaying the System State onto the running system. Do not "
                                      "interrupt — this can take several minutes."),
                       14, QFont::Normal, AppTheme::warning().darker(130));
  note_->setAlignment(Qt::AlignHCenter);
  buildRestoringPanel(QStringLiteral("Cancelling now stops the chunk download. If wbadmin has already started "
                                     "replaying System State the cancel will not reach it — wait for the run to "
                                     "either finish or fail."),
                      note_)
      ->setAlignment(Qt::AlignHCenter);
  // Drawn last: drawSelection and drawRestoring dereference start_, confirm_ and note_, which the
  // lines above have created by this point.
  drawPanels();
}

// Fills the first panel from the facts: header, role chips, warning, confirmation box and start
// row. The Active Directory flag is taken once, so the warning and the box's text cannot disagree.
void SystemStateRestoreScreen::buildConfirmationPanel() {
  QVBoxLayout* layout = addPanel("confirmation", &selection_);
  const bool ad = containsAd(facts_);

  QVBoxLayout* headerTexts =
      addHeader(layout, QStringLiteral("settings_backup_restore"), systemStateHeaderLine(point_, facts_));
  auto* version = restoreLabel(name("versionLine"), systemStateVersionLine(facts_), 13, QFont::Normal, AppTheme::muted());
  // The label exists even without an id and is only hidden, so an empty line takes no space in the
  // header.
  version->setVisible(!facts_.versionId.isEmpty());
  headerTexts->addWidget(version);

  layout->addWidget(restoreLabel(name("coversTitle"), QStringLiteral("What this restore covers"), 16, QFont::Bold));
  layout->addWidget(restoreLabel(
      name("coversText"),
      QStringLiteral("Windows System State includes boot files, the registry, system files, COM+ class registration "
                     "database, and any of the roles installed below at the time of backup."),
      14, QFont::Normal, AppTheme::muted()));

  auto* roles = new QWidget;
  roles->setObjectName(name("roles"));
  auto* flow = new FlowLayout(roles);
  flow->setContentsMargins(0, 0, 0, 0);
  // Every known role gets a chip, captured or not. A captured "dns" gets the brand colour, a check
  // icon and the name "DNS: captured"; a captured "active_directory" gets the warning colour, as
  // it changes how the restore must be run; a role not captured is muted with a "remove" icon.
  for (const SystemStateRole& role : kSystemStateRoles) {
    const bool captured = roleCaptured(facts_, role.key);
    const bool isAd = QString::fromLatin1(role.key) == QStringLiteral("active_directory");
    const QColor colour = !captured ? AppTheme::muted() : isAd ? AppTheme::warning() : AppTheme::brand();
    auto* chip = new Chip(QString::fromLatin1(role.label), colour,
                          captured ? QStringLiteral("check") : QStringLiteral("remove"));
    chip->setObjectName(QStringLiteral("sysstateRestore.role.") + QString::fromLatin1(role.key));
    chip->setProperty("captured", captured);
    // Says in words what the colour and icon show, for a screen reader.
    chip->setAccessibleName(QString::fromLatin1(role.label) +
                            (captured ? QStringLiteral(": captured") : QStringLiteral(": not captured")));
    flow->addWidget(chip);
  }
  layout->addWidget(roles);

  auto* warning = new TintedBox(AppTheme::warning(), QStringLiteral("warning"));
  warning->setObjectName(name("warning"));
  warning->body()->addWidget(restoreLabel(name("warningTitle"), systemStateWarningTitle(ad), 15, QFont::Bold));
  warning->body()->addWidget(restoreLabel(name("warningText"), systemStateWarningText(ad), 14));
  layout->addWidget(warning);

  confirm_ = new QCheckBox(systemStateConfirmText(ad));
  confirm_->setObjectName(name("confirm"));
  confirm_->setAccessibleName(systemStateConfirmText(ad));
  // Each toggle redraws the page, which is how the start button follows the box.
  connect(confirm_, &QCheckBox::toggled, this, [this] { drawPanels(); });
  layout->addWidget(confirm_);

  QPushButton* cancel = addStartRow(layout, QStringLiteral("Restore System State"), QStringLiteral("play_arrow"));
  // Keyboard order is confirm, cancel, start. It is set after addStartRow because both buttons
  // must exist.
  setTabOrder(confirm_, cancel);
  setTabOrder(cancel, start_);
}

// A run in progress keeps the button off even though the box is still ticked.
void SystemStateRestoreScreen::drawSelection() { start_->setEnabled(confirm_->isChecked() && !restoring_); }

// The wbadmin phase swaps the two widgets: the note telling the user not to interrupt appears, and
// Cancel goes away because it could no longer stop the work.
void SystemStateRestoreScreen::drawRestoring() {
  const SystemStateRestoringView v = systemStateRestoringView(progress_);
  showRestoringView(v);
  note_->setVisible(v.wbadminPhase);
  cancelRestore_->setVisible(!v.wbadminPhase);
}

void SystemStateRestoreScreen::runRestore() {
  // Repeats the button's conditions for calls that do not come from it. A page that already holds
  // a result, even a failed one, does not start another run.
  if (restoring_ || result_ || !confirm_->isChecked()) return;
  using Spec = RestoreRunSpec<SystemStateRestoreProgress, SystemStateRestoreResult>;
  Spec spec;
  spec.totalBytes = point_.totalBytes();
  spec.itemCount = facts_.fileCount;
  // The ports and the point are captured by copy, so the work never reads the page's members while
  // it runs.
  spec.run = [ports = ports_, point = point_](const CancellationToken& token, const Spec::Report& report) {
    return ports.runSystemState(point, token, report);
  };
  spec.progressUpdate = [](const SystemStateRestoreProgress& p) {
    RestoreProgressUpdate u;
    u.currentItem = p.relativePath;
    u.itemsDone = p.chunksDone;
    u.itemsTotal = p.chunkTotal;
    return u;
  };
  // A cancelled run gets the message given here. The two callbacks both end in showResult, so a
  // raised error looks the same to the user as a failure the runner returned.
  startServerRun<SystemStateRestoreProgress, SystemStateRestoreResult>(
      std::move(spec), progress_, result_,
      QStringLiteral("Restore cancelled before wbadmin executed. No changes have been applied to the system."),
      [this](const SystemStateRestoreResult& result) { showResult(result); },
      [this](const std::string& error) {
        // Raised before any work: the failure form, never a spinning panel.
        SystemStateRestoreResult failed;
        failed.error = error;
        showResult(failed);
      });
}

// Stores the result, which blocks a further run, then builds the panel from it. The reboot banner
// needs a success and the staging box a failure, so at most one of them appears. A success that
// needs no reboot shows neither, and the focus goes to Close.
void SystemStateRestoreScreen::showResult(const SystemStateRestoreResult& result) {
  result_ = result;
  QVBoxLayout* layout = addResultPanel();
  if (result.success) {
    layout->addWidget(
        resultBox(true, QStringLiteral("Restore complete"), systemStateSuccessLine(result.filesRestored)));
    layout->addWidget(lacksNote(point_));
  } else {
    layout->addWidget(resultBox(false, QStringLiteral("Restore failed"),
                                result.error && !result.error->empty() ? QString::fromStdString(*result.error)
                                                                       : QStringLiteral("Unknown error.")));
  }
  if (result.success && result.rebootRequired) {
    auto* banner = new TintedBox(AppTheme::warning(), QStringLiteral("replay"));
    banner->setObjectName(name("rebootBanner"));
    banner->body()->addWidget(restoreLabel(name("rebootTitle"), QStringLiteral("Reboot required"), 15, QFont::Bold));
    banner->body()->addWidget(restoreLabel(
        name("rebootText"),
        QStringLiteral("The restored System State will not be active until this server reboots. The system will "
                       "reboot now if you click \"Reboot Now\"; otherwise, reboot manually at your earliest "
                       "convenience."),
        14));
    // The button is created only with the banner. Elsewhere reboot_ stays null, which the choice
    // of focus at the end relies on.
    reboot_ = restoreButton(name("rebootNow"), QStringLiteral("Reboot Now"), QStringLiteral("filled"),
                            QStringLiteral("power_settings_new"));
    connect(reboot_, &QPushButton::clicked, this, [this] { rebootNow(); });
    banner->body()->addWidget(reboot_, 0, Qt::AlignLeft);
    layout->addWidget(banner);
  }
  if (!result.success && !result.stagingPath.empty()) {
    auto* staging = new QFrame;
    staging->setObjectName(name("staging"));
    staging->setProperty("inset", true);
    auto* box = new QVBoxLayout(staging);
    box->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
    box->setSpacing(spacing::xs);
    box->addWidget(restoreLabel(name("stagingTitle"), QStringLiteral("Diagnostic staging directory retained"), 14,
                                QFont::Bold));
    auto* path = restoreLabel(name("stagingPath"), QString::fromStdString(result.stagingPath), 13);
    path->setFont(QFont(QStringLiteral("monospace"), 10));
    // Selectable by mouse and keyboard, and focusable by Tab, so the path can be copied without a
    // mouse.
    path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    path->setFocusPolicy(Qt::StrongFocus);
    path->setAccessibleName(QStringLiteral("Staging directory: ") + path->text());
    box->addWidget(path);
    box->addWidget(restoreLabel(
        name("stagingText"),
        QStringLiteral("The reassembled WindowsImageBackup tree was left in place so support can inspect what "
                       "wbadmin received. Delete this folder manually once you no longer need it."),
        13, QFont::Normal, AppTheme::muted()));
    layout->addWidget(staging);
  }
  QPushButton* close = addCloseRow(layout, result.logPath, "close", QStringLiteral("Close"));
  drawPanels();
  (reboot_ ? static_cast<QWidget*>(reboot_) : close)->setFocus();
}

// Sends one restart request at a time: the flag and the disabled button hold off a second until
// the first is answered. Must be called only once the banner exists, since reboot_ is used
// unchecked.
void SystemStateRestoreScreen::rebootNow() {
  if (rebooting_) return;
  rebooting_ = true;
  reboot_->setEnabled(false);
  // Becomes null when the page is destroyed, which lets the answer tell whether there is still a
  // button to restore.
  QPointer<SystemStateRestoreScreen> self(this);
  Presenter* presenter = &context().presenter;
  // Copied into a local so that the call does not reach back through a page that may be gone.
  auto run = ports_.runProcess;
  // The bridge hears the answer even when the page is gone: a restart that
  // could not be started is reported whatever is shown.
  context().bridge.callFor<ProcessResult>(
      [run] {
        ProcessRequest request;
        request.program = kShutdownExe;
        // Restart with no delay.
        request.args = {"-r", "-t", "0"};
        request.timeout = std::chrono::seconds(60);
        return run(request);
      },
      &context().bridge,
      [self, presenter](ProcessResult r) {
        // Re-enabled after any answer, so a failed request can be tried again from the same
        // banner.
        if (self) {
          self->rebooting_ = false;
          self->reboot_->setEnabled(true);
        }
        // Checked before the exit code, which means nothing for a process that never started.
        if (!r.started()) {
          presenter->showMessage(QStringLiteral("Reboot request failed: %1 — reboot manually.")
                                     .arg(QString::fromStdString(r.startError.value_or("unknown error"))),
                                 MessageKind::error);
          return;
        }
        // Exit 0 shows no message. Exit 5 reads "Reboot request failed (exit 5). Please reboot
        // manually."; a timed-out run with a non-zero code is shown as exit -1.
        if (r.exitCode != 0 && self) {
          presenter->showMessage(QStringLiteral("Reboot request failed (exit %1). Please reboot manually.")
                                     .arg(r.timedOut ? -1 : r.exitCode),
                                 MessageKind::error);
        }
      });
}

}  // namespace corvane::ui
