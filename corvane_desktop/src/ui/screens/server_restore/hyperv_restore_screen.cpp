/*
 * Lets the user tick VMs of one Hyper-V restore point, pick a folder and run the restore, then
 * shows a report for each VM. The widgets are redrawn from selected_, target_, checking_ and
 * restoring_, so handlers change those and then call drawSelection. A start goes from runRestore
 * to checkTargetThenRun, which refuses a folder where a registered VM's disk would be overwritten
 * and asks before replacing files. startRun then hands the work to the base page, and its outcome
 * ends in showResult. Callbacks that may come back after the page is gone hold it through a
 * QPointer.
 */
#include "ui/screens/server_restore/hyperv_restore_screen.h"

#include <QtCore/QPointer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <memory>

#include "ui/helpers/formats.h"
#include "ui/screens/server_restore/server_restore_frame.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/decision_dialog.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

namespace {

// The paths a check found, and those that are a registered VM's disk.
struct TargetCheck {
  std::vector<std::string> existing;
  std::vector<RegisteredDiskClash> clashes;
};

}  // namespace

// Runs against the real machine's seams; the constructor below takes them from the caller, so that
// the page can work on substitutes.
HypervRestoreScreen::HypervRestoreScreen(PageContext& context, ManifestInfo restorePoint, QWidget* parent)
    : HypervRestoreScreen(context, std::move(restorePoint), machineServerRestoreSeams(), parent) {}

HypervRestoreScreen::HypervRestoreScreen(PageContext& context, ManifestInfo restorePoint, ServerRestoreSeams ports,
                                         QWidget* parent)
    : ServerRestorePage(context,
                        {.objectName = QStringLiteral("screen.hypervRestore"),
                         .prefix = QStringLiteral("hypervRestore"),
                         .titleStart = QStringLiteral("Restore VMs from ")},
                        std::move(restorePoint), std::move(ports), parent) {
  // The entries and the starting selection must exist before the panels are built:
  // buildSelectionPanel makes its tiles from vms_ and counts selected_ for the start button's
  // text.
  vms_ = readHypervVms(point_.manifest);
  // A VM that cannot be restored would only fail its disks: it starts unticked.
  for (const HypervVmEntry& vm : vms_) {
    if (vm.restorable) selected_.insert(vm.name);
  }
  buildSelectionPanel();
  buildRestoringPanel(
      QStringLiteral("The restore will stop at the next chunk boundary (typically within a second). Disks already "
                     "finished stay on disk; the in-progress VHDX is left in place — you can delete it from the "
                     "target folder if you don't want it."));
  drawPanels();
}

// Builds the widgets once and leaves the ticks, the tile styles and the start button's enabled
// state to drawSelection. Tiles are numbered by their position in vms_, and those numbers go into
// the object names, which stay unique even when two VMs share a name.
void HypervRestoreScreen::buildSelectionPanel() {
  QVBoxLayout* layout = addPanel("selection", &selection_);
  addHeader(layout, QStringLiteral("dns"), hypervHeaderLine(point_, vms_.size()));

  layout->addWidget(restoreLabel(name("vmsTitle"), QStringLiteral("Virtual machines"), 16, QFont::Bold));
  layout->addWidget(restoreLabel(name("vmsText"),
                                 QStringLiteral("Pick which VMs to reassemble. Each disk is rebuilt byte-by-byte from "
                                                "the chunks stored in the backup."),
                                 14, QFont::Normal, AppTheme::muted()));
  if (vms_.empty()) {
    layout->addWidget(restoreLabel(name("noVms"),
                                   QStringLiteral("This manifest has no VM entries. It may be from an older Hyper-V "
                                                  "backup that pre-dates v2 manifests."),
                                   14, QFont::Normal, AppTheme::warning().darker(130)));
  }
  QWidget* previous = nullptr;
  for (std::size_t i = 0; i < vms_.size(); ++i) {
    const HypervVmEntry& vm = vms_[i];
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("hypervRestore.vm.%1").arg(i));
    frame->setProperty("vmTile", true);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
    row->setSpacing(spacing::m);
    auto* box = new QCheckBox;
    box->setObjectName(QStringLiteral("hypervRestore.vm.%1.box").arg(i));
    box->setAccessibleName(QStringLiteral("Restore ") + vm.shownName);
    // A VM without chunk hashes cannot be ticked through its own box; the note further down in the
    // tile tells the user why.
    box->setEnabled(vm.restorable);
    // The stored name is the key, not the shown one, because the runner and selectedTotals are
    // given selected_ and match on stored names. The handler keeps its own copy, as it outlives
    // this loop.
    const std::string key = vm.name;
    connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
      if (on) {
        selected_.insert(key);
      } else {
        selected_.erase(key);
      }
      drawSelection();
    });
    row->addWidget(box, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(restoreLabel(QStringLiteral("hypervRestore.vm.%1.name").arg(i), vm.shownName, 15, QFont::Bold));
    texts->addWidget(restoreLabel(QStringLiteral("hypervRestore.vm.%1.detail").arg(i), vm.detailLine, 13,
                                  QFont::Normal, AppTheme::muted()));
    if (!vm.restorable) {
      texts->addWidget(restoreLabel(QStringLiteral("hypervRestore.vm.%1.missing").arg(i),
                                    QStringLiteral("Manifest is missing chunk_hashes — re-run the backup with v1.0.9+ "
                                                   "to enable VM restore for this set."),
                                    13, QFont::Normal, AppTheme::warning().darker(130)));
    }
    row->addLayout(texts, 1);
    layout->addWidget(frame);
    // drawSelection walks these tiles, so a VM whose tile is not recorded here would never get its
    // tick or its highlight.
    tiles_.push_back({frame, box, key});
    // Chains the boxes from top to bottom for the Tab key; after the loop, previous is the last
    // box, or null when there are no VMs.
    if (previous) setTabOrder(previous, box);
    previous = box;
  }

  layout->addWidget(restoreLabel(name("folderLabel"), QStringLiteral("Restore destination folder"), 14, QFont::DemiBold));
  auto* folderRow = new QHBoxLayout;
  folderRow->setSpacing(spacing::s);
  folder_ = new QLineEdit;
  folder_->setObjectName(name("folder"));
  // The text can change only through the folder picker, which keeps the field in step with
  // target_.
  folder_->setReadOnly(true);
  folder_->setPlaceholderText(QStringLiteral("Pick a folder with enough free space for every VHD"));
  folder_->setAccessibleName(QStringLiteral("Restore destination folder"));
  folder_->addAction(QIcon(iconPixmap(QStringLiteral("folder"), 18, AppTheme::muted())), QLineEdit::LeadingPosition);
  folderRow->addWidget(folder_, 1);
  auto* browse = restoreButton(name("browse"), QStringLiteral("Browse"), {}, QStringLiteral("folder_open"));
  connect(browse, &QPushButton::clicked, this, [this] { pickFolder(); });
  folderRow->addWidget(browse);
  layout->addLayout(folderRow);

  // addStartRow gives back the cancel button, while the start button is reached through start_.
  // The Tab order runs from the boxes to the folder, Browse, cancel and start, and begins at the
  // folder when the manifest has no VMs.
  QPushButton* cancel = addStartRow(layout, hypervRestoreButtonText(selected_.size()), QStringLiteral("restore"));
  if (previous) setTabOrder(previous, folder_);
  setTabOrder(folder_, browse);
  setTabOrder(browse, cancel);
  setTabOrder(cancel, start_);
}

// Brings the selection panel in line with the state, and can be called at any time after the panel
// is built. Ticks are looked up by name, so tiles with the same name are ticked and cleared
// together.
void HypervRestoreScreen::drawSelection() {
  for (const Tile& tile : tiles_) {
    const bool on = selected_.count(tile.name) > 0;
    {
      // Without the blocker, setChecked would emit toggled, and its handler would edit selected_
      // and call this method again in the middle of the loop.
      const QSignalBlocker block(tile.box);
      tile.box->setChecked(on);
    }
    const QColor b = AppTheme::brand();
    // Styled by property: the object name's dots would break an id selector.
    tile.frame->setStyleSheet(
        on ? QStringLiteral("QFrame[vmTile=\"true\"] { background: rgba(%1,%2,%3,14); border: 2px solid %4; "
                            "border-radius: 12px; }")
                 .arg(b.red())
                 .arg(b.green())
                 .arg(b.blue())
                 .arg(b.name())
           : QStringLiteral("QFrame[vmTile=\"true\"] { background: white; border: 1px solid %1; border-radius: 12px; }")
                 .arg(AppTheme::border().name()));
    tile.frame->setProperty("selected", on);
  }
  folder_->setText(target_ ? QString::fromStdString(*target_) : QString());
  start_->setText(hypervRestoreButtonText(selected_.size()));
  start_->setAccessibleName(start_->text());
  // Start needs at least one VM and a folder, and stays off while a check or a run is under way.
  // runRestore tests the same conditions again, so a call that does not come from the button is
  // held to them too.
  start_->setEnabled(!selected_.empty() && target_ && !target_->empty() && !checking_ && !restoring_);
}

void HypervRestoreScreen::drawRestoring() { showRestoringView(hypervRestoringView(progress_)); }

void HypervRestoreScreen::pickFolder() {
  pickTargetFolder(QStringLiteral("Choose where to restore VHDs"),
                   target_ ? QString::fromStdString(*target_) : QString(), [this](const QString& path) {
                     // An empty path means no folder was chosen; the earlier target stays.
                     if (path.isEmpty()) return;
                     target_ = path.toStdString();
                     drawSelection();
                   });
}

void HypervRestoreScreen::runRestore() {
  // A page that already holds a result does not start again, so another restore needs a newly
  // opened page.
  if (!target_ || target_->empty() || selected_.empty() || restoring_ || checking_ || result_) return;
  checkTargetThenRun();
}

// Decides in three steps whether the run may start. Planned files are first compared with the
// host's known VM disks, then the existing files are looked up through the bridge, and if some
// exist the host's VMs are detected anew before the user is asked. checking_ stays true until one
// of the exits clears it, which keeps the start button off in the meantime.
void HypervRestoreScreen::checkTargetThenRun() {
  checking_ = true;
  drawSelection();
  // The runner itself names the files it would write for this target and selection, so the check
  // covers the same paths as the run.
  const std::vector<std::string> planned =
      HypervRestoreRunner::plannedDiskPaths(point_.manifest, *target_, selected_);
  const std::vector<RegisteredDiskClash> clashes = registeredDiskClashes(planned, state().hypervVMs());
  // The lookup gets its own copy of the function and does not touch the page, which may be closed
  // while the lookup is running.
  auto existing = ports_.existingPaths;
  QPointer<HypervRestoreScreen> self(this);
  // Shared by the lookup, which fills it, and by the callback, which reads it afterwards; neither
  // depends on this method's stack.
  auto found = std::make_shared<std::vector<std::string>>();
  context().bridge.call([existing, planned, found] { *found = existing(planned); }, this,
                        [self, planned, clashes, found](std::exception_ptr error) {
                          if (!self) return;
                          // A clash comes before everything else, even before a failed lookup: it
                          // was found without the lookup, and no answer from the user may override
                          // it.
                          if (!clashes.empty()) {
                            self->refuseClash(clashes.front());
                            return;
                          }
                          // A failed lookup is logged and then treated like an empty one. The run
                          // starts without leave to replace, so the failure never counts as
                          // consent.
                          if (error) AppStateBridge::logError(error);
                          if (error || found->empty()) {
                            // Nothing to replace; the runner checks again and refuses with its reason.
                            self->checking_ = false;
                            self->drawSelection();
                            self->startRun(false);
                            return;
                          }
                          // Replacing is offered against the host's VMs as they are now, not as
                          // the window found them when it started.
                          self->state().detectServerCapabilities([self, planned, existing = *found] {
                            if (!self) return;
                            // The same planned paths are compared with the refreshed list; a VM
                            // registered since the first comparison is caught here, before
                            // replacing is offered.
                            const auto now = registeredDiskClashes(planned, self->state().hypervVMs());
                            if (!now.empty()) {
                              self->refuseClash(now.front());
                              return;
                            }
                            self->checking_ = false;
                            self->drawSelection();
                            self->askReplace(existing);
                          });
                        });
}

// Ends the check without a run. checking_ is cleared before the redraw so that the start button
// comes back on and the user can pick another folder and try again.
void HypervRestoreScreen::refuseClash(const RegisteredDiskClash& clash) {
  checking_ = false;
  drawSelection();
  // Writing there would overwrite a disk a VM of this host uses.
  context().presenter.showMessage(QStringLiteral("%1 is a disk of the virtual machine \"%2\" on this host; choose "
                                                 "another folder.")
                                      .arg(QString::fromStdString(clash.path), QString::fromStdString(clash.vmName)),
                                  MessageKind::error);
}

void HypervRestoreScreen::askReplace(const std::vector<std::string>& existing) {
  // These are the answers the dialog reports; the callback acts on replace alone, so any other
  // answer leaves the files and the page as they are.
  enum { keep = 0, replace = 1 };
  auto* dialog = new DecisionDialog(name("replace"),
                                    QStringLiteral("Replace %1 existing disk file%2?")
                                        .arg(existing.size())
                                        .arg(pluralS(static_cast<std::int64_t>(existing.size()))));
  dialog->setTitleIcon(QStringLiteral("warning"), AppTheme::warning());
  dialog->setFixedWidth(520);
  dialog->addText(QStringLiteral("The target folder already holds these disk files. Replacing them overwrites each "
                                 "one once its restored copy is whole:"),
                  true);
  QString list;
  // Lists at most 8 paths to keep the dialog small: with 10 files it shows 8 lines and then "…and
  // 2 more".
  const std::size_t shownPaths = std::min<std::size_t>(existing.size(), 8);
  for (std::size_t i = 0; i < shownPaths; ++i) list += (i ? QStringLiteral("\n") : QString()) + QString::fromStdString(existing[i]);
  if (existing.size() > shownPaths) list += QStringLiteral("\n…and %1 more").arg(existing.size() - shownPaths);
  dialog->addText(list, false, 13);
  // The focus starts on the harmless choice, so a stray key press does not replace files.
  dialog->addButton(QStringLiteral("Keep files"), keep)->setFocus();
  dialog->addButton(QStringLiteral("Replace"), replace, QStringLiteral("danger"));
  QPointer<HypervRestoreScreen> self(this);
  context().presenter.ask(dialog, [self](int answer) {
    // Only this path passes true to startRun; a run that needed no question passes false.
    if (self && answer == replace) self->startRun(true);
  });
}

// Packs the selection into a run description and hands it to the base page. The guard matters
// because this is also reached from the dialog's callback, by which time a run may have started or
// finished.
void HypervRestoreScreen::startRun(bool replaceExisting) {
  if (restoring_ || result_ || !target_) return;
  using Spec = RestoreRunSpec<HypervRestoreProgress, HypervRestoreResult>;
  // The totals cover the selected VMs only and come from the manifest's sizes; with 2 VMs of 3 and
  // 1 disks, itemCount is 4.
  const HypervTotals totals = selectedTotals(vms_, selected_);
  Spec spec;
  spec.totalBytes = totals.bytes;
  spec.itemCount = totals.disks;
  // Everything the run needs is captured by value, so later changes to the selection or folder
  // cannot reach a run in progress, and the run holds no pointer to the page.
  spec.run = [ports = ports_, point = point_, target = *target_, names = selected_, replaceExisting](
                 const CancellationToken& token, const Spec::Report& report) {
    return ports.runHyperv(point, target, names, replaceExisting, token, report);
  };
  // Translates the runner's record into the general progress form. The rate is an average since
  // the start: 4000 bytes after 2000 ms gives 2000 per second.
  spec.progressUpdate = [](const HypervRestoreProgress& p) {
    RestoreProgressUpdate u;
    u.currentItem = p.vmName + " / " + p.diskName;
    u.bytesDownloaded = p.bytesDone;
    u.bytesTotal = p.totalBytes;
    u.transferRateBps = transferRateBps(p.bytesDone, p.elapsedMs);
    return u;
  };
  // progress_ is handed over here and read back by drawRestoring. Of the two callbacks, the first
  // takes a result from the runner, even one with failed disks, and the second takes an error text
  // when there is no result.
  startServerRun<HypervRestoreProgress, HypervRestoreResult>(
      std::move(spec), progress_, result_,
      QStringLiteral("Restore cancelled. Any partially-written VHDX files remain in the target folder."),
      [this](const HypervRestoreResult& result) { showResult(result, std::nullopt); },
      [this](const std::string& error) {
        // Stands in for the missing result so that both outcomes share showResult; it has no VM
        // reports, so the panel shows the error box and no tiles.
        HypervRestoreResult failed;
        failed.targetFolder = *target_;
        showResult(failed, QString::fromStdString(error));
      });
}

void HypervRestoreScreen::showResult(const HypervRestoreResult& result, const std::optional<QString>& error) {
  // Stored before the panels are redrawn; from here on, runRestore and startRun both return early.
  result_ = result;
  QVBoxLayout* layout = addResultPanel();
  const QString restoredTo = QStringLiteral("Restored to ") + QString::fromStdString(result.targetFolder);
  if (error) {
    // Raised before any disk was written: the failure form with its text.
    layout->addWidget(resultBox(false, QStringLiteral("Restore failed"), *error));
  } else {
    layout->addWidget(resultBox(result.success,
                                result.success ? QStringLiteral("Restore completed")
                                               : QStringLiteral("Restore completed with errors"),
                                restoredTo));
    layout->addWidget(lacksNote(point_));
  }
  for (std::size_t i = 0; i < result.vmReports.size(); ++i) {
    const HypervVmRestoreReport& vm = result.vmReports[i];
    // One failed disk marks the whole VM as failed, while the lines below still show which disks
    // came through. A report without disks counts as ok, since all_of is true for an empty list.
    const bool ok = std::all_of(vm.disks.begin(), vm.disks.end(), [](const auto& d) { return d.ok; });
    auto* tile = new QFrame;
    tile->setObjectName(QStringLiteral("hypervRestore.report.%1").arg(i));
    tile->setProperty("card", true);
    tile->setProperty("ok", ok);
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
    row->setSpacing(spacing::m);
    row->addWidget(iconLabel(ok ? QStringLiteral("check_circle") : QStringLiteral("error"), 22,
                             ok ? AppTheme::success() : AppTheme::error()),
                   0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(restoreLabel(QStringLiteral("hypervRestore.report.%1.name").arg(i),
                                  QString::fromStdString(vm.vmName), 15, QFont::Bold));
    for (std::size_t j = 0; j < vm.disks.size(); ++j) {
      // Both indexes go into the name, so the second disk of the first VM is
      // "hypervRestore.report.0.disk.1".
      texts->addWidget(restoreLabel(QStringLiteral("hypervRestore.report.%1.disk.%2").arg(i).arg(j),
                                    hypervDiskLine(vm.disks[j]), 13, QFont::Normal,
                                    vm.disks[j].ok ? AppTheme::muted() : AppTheme::error()));
    }
    row->addLayout(texts, 1);
    layout->addWidget(tile);
  }
  QPushButton* done = addCloseRow(layout, result.logPath, "done", QStringLiteral("Done"));
  drawPanels();
  done->setFocus();
}

}  // namespace corvane::ui
