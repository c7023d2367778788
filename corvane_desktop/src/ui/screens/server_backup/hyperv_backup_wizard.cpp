/*
 * Builds the step widgets once and afterwards repaints them from a small model: the ticked machine
 * ids, the choices, the schedule and the destinations. Click handlers change that model and call
 * refresh(); update() writes it back into the controls with their signals blocked. The machine
 * list is not kept here: drawVms() and selectedVms() read it from the application state on each
 * call, so a tick is an id that counts only while its machine is listed. Detection runs through
 * refreshVms(), whose loading_ flag also holds back the queued building of further tiles. Saving
 * resolves the ticks once more and hands the base class a finished set.
 */
#include "ui/screens/server_backup/hyperv_backup_wizard.h"

#include <QtCore/QPointer>
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/tinted_box.h"
#include "ui/wizard/wizard_scanning_placeholder.h"
#include "ui/wizard/wizard_tile.h"

namespace corvane::ui {

namespace {

// update() finds the stored count among these by item data. A count that is not listed, say 10,
// would give index -1 and leave the box blank, so the default in HypervChoices has to be one of
// them.
constexpr int kRetainChoices[] = {7, 14, 30, 60, 90};
// Machine tiles built at once (more than the step shows), then per turn. A
// turn's batch stays small: each batch queues the next before the paint its
// own layout asks for, so large batches hold the step's first paint back.
constexpr std::size_t kFirstTiles = 10;
constexpr std::size_t kTilesPerTurn = 8;

QFrame* rule() {
  auto* line = new QFrame;
  line->setProperty("divider", true);
  return line;
}

}  // namespace

// The build calls come before the first refresh() because update() uses the widget pointers they
// assign, and those have no initial value. The base gets its starting schedule from the "standard"
// preset, so a preset with that id must exist. applyPreset() does not run here: the other starting
// choices are the defaults of HypervChoices and should agree with that schedule.
HypervBackupWizard::HypervBackupWizard(PageContext& context, ServerWizardSeams ports)
    : ServerWizard(context, std::move(ports), QStringLiteral("hypervWizard"), QStringLiteral("Hyper-V VM Backup"),
                   QStringLiteral("Image-level backup with application-aware VSS snapshots and CDC dedup."),
                   QStringLiteral("dns"), hypervPreset(QStringLiteral("standard"))->schedule) {
  buildMachinesStep();
  buildOptionsStep();
  buildScheduleStep();
  // Nothing is ticked yet, so this is the name for an empty selection; update() replaces it as
  // machines are ticked, until the user types a name.
  reviewStep(suggestedName());
  onFinish = [this] { saveSet(); };
  // A change of the state can add, drop or rename machines at any time, so each one repaints the
  // whole wizard. With this as the context object the connection ends with the wizard.
  connect(&context.bridge, &AppStateBridge::changed, this, [this] { refresh(); });
  refresh();
  // After the first frame: the list the state holds shows at once.
  QPointer<HypervBackupWizard> self(this);
  context.bridge.runAfter(std::chrono::milliseconds(0), this, [self] {
    if (self) self->refreshVms();
  });
}

// Step 1: the machines, or the scan, or the note that there are none.
void HypervBackupWizard::buildMachinesStep() {
  vmBody_ = stepBody();
  auto* column = bodyColumn(vmBody_, spacing::s);
  scanning_ = new WizardScanningPlaceholder(context_.bridge, QStringLiteral("dns"),
                                            QStringLiteral("Scanning Hyper-V virtual machines…"),
                                            QStringLiteral("Querying Get-VM for VM names, generation, vCPU, RAM, and disks."));
  column->addWidget(scanning_);
  auto* emptyBox = new TintedBox(AppTheme::brand(), QStringLiteral("info"));
  emptyBox->setObjectName(QStringLiteral("hypervWizard.empty"));
  auto* emptyText = wizardText(QStringLiteral("No virtual machines were detected on this host. Ensure the Hyper-V role is "
                                              "enabled and at least one VM is configured."),
                               13, QFont::Normal, false, true);
  emptyBox->body()->addWidget(emptyText);
  auto* refreshButton =
      named(withIcon(pushButton(QStringLiteral("Refresh")), QStringLiteral("refresh"), 16, AppTheme::brand()),
            QStringLiteral("hypervWizard.refresh"));
  // drawVms() shows this box only when no detection runs and the list is empty, so the button is
  // out of reach while its own request is under way.
  connect(refreshButton, &QPushButton::clicked, this, [this] { refreshVms(); });
  emptyBox->body()->addWidget(refreshButton, 0, Qt::AlignLeft);
  empty_ = emptyBox;
  empty_->hide();
  column->addWidget(empty_);
  // The tiles have a layout of their own, apart from the placeholder, the empty note and the
  // stretch. drawVms() relies on this: index i here is the place of the i-th tile.
  vmTiles_ = new QVBoxLayout;
  vmTiles_->setSpacing(spacing::s);
  column->addLayout(vmTiles_);
  column->addStretch(1);
}

void HypervBackupWizard::buildOptionsStep() {
  optionsBody_ = stepBody();
  auto* options = bodyColumn(optionsBody_, spacing::s);
  appAware_ = new QCheckBox(QStringLiteral("Application-aware backup"));
  appAware_->setObjectName(QStringLiteral("hypervWizard.applicationAware"));
  appAware_->setFont(AppTheme::font(13, QFont::DemiBold));
  // clicked comes from the user only; setChecked() does not emit it. The handler can therefore
  // call refresh(), which writes the box again, without looping.
  connect(appAware_, &QCheckBox::clicked, this, [this](bool on) {
    choices_.applicationAware = on;
    refresh();
  });
  options->addWidget(appAware_, 0, Qt::AlignLeft);
  options->addWidget(wizardText(QStringLiteral("Quiesces the guest OS via VSS so SQL, Exchange, AD inside the VM stay "
                                               "consistent. Adds ~5-15 seconds per VM."),
                                12, QFont::Normal, true, true));
  auto* stored = wizardText(QStringLiteral("Stored with the set; running VMs are read from a shadow copy of their volumes "
                                           "whatever this says."),
                            12, QFont::Normal, true, true);
  stored->setObjectName(QStringLiteral("hypervWizard.applicationAware.note"));
  options->addWidget(stored);
  options->addSpacing(spacing::s);
  options->addWidget(rule());
  options->addSpacing(spacing::s);
  auto* retainRow = new QHBoxLayout;
  auto* retainTexts = new QVBoxLayout;
  retainTexts->setSpacing(2);
  auto* retainCaption = wizardText(QStringLiteral("Retain versions"), 13, QFont::DemiBold);
  retainTexts->addWidget(retainCaption);
  retainText_ = wizardText(QString(), 12, QFont::Normal, true, true);
  retainText_->setObjectName(QStringLiteral("hypervWizard.retain.text"));
  retainTexts->addWidget(retainText_);
  retainRow->addLayout(retainTexts, 1);
  retain_ = new QComboBox;
  retain_->setObjectName(QStringLiteral("hypervWizard.retain"));
  retain_->setAccessibleName(QStringLiteral("Retain versions"));
  // The number travels as item data, so the caption can be reworded without touching what is
  // stored or looked up.
  for (int n : kRetainChoices) retain_->addItem(QStringLiteral("%1 versions").arg(n), n);
  retainCaption->setBuddy(retain_);
  // activated is emitted for a choice by the user, not for setCurrentIndex(), so update() can set
  // the index without coming back here.
  connect(retain_, &QComboBox::activated, this, [this](int index) {
    choices_.retainVersions = retain_->itemData(index).toInt();
    refresh();
  });
  retainRow->addWidget(retain_, 0, Qt::AlignTop);
  options->addLayout(retainRow);
  options->addStretch(1);
}

// Step 4: presets, and for custom the schedule and the backup kind.
void HypervBackupWizard::buildScheduleStep() {
  scheduleBody_ = stepBody();
  auto* schedule = bodyColumn(scheduleBody_, spacing::s);
  schedule->addWidget(sectionHeading(QStringLiteral("Recovery Point Objective (RPO) preset")));
  schedule->addWidget(wizardText(QStringLiteral("Pick how much data you can afford to lose between backups. Each preset "
                                                "auto-fills the schedule, chain length, and synthetic-full toggle. Pick "
                                                "Custom to configure every field manually."),
                                 12, QFont::Normal, true, true));
  for (const HypervPresetRow& row : hypervPresetRows()) {
    // The object name doubles as the key: update() finds the chosen tile by the id after the last
    // dot, so the prefix and the ids must keep that form.
    ChoiceTile t = makeChoiceTile(QStringLiteral("hypervWizard.preset.") + row.id, row.label, row.description);
    auto* badge = new Chip(row.badge, AppTheme::brand());
    badge->setObjectName(t.tile->objectName() + QStringLiteral(".badge"));
    t.tile->row()->addWidget(badge, 0, Qt::AlignTop);
    // The handlers outlive this loop, so they hold their own copy of the id and not a reference to
    // the row.
    const QString id = row.id;
    connect(t.tile, &WizardTile::clicked, this, [this, id] { applyPreset(id); });
    connect(t.button, &QAbstractButton::clicked, this, [this, id] { applyPreset(id); });
    schedule->addWidget(t.tile);
    presetTiles_.push_back(t);
  }
  // Takes in the inherited schedule editor together with the backup kinds, so hiding this one box
  // leaves a fixed preset with nothing to edit.
  customBox_ = new QWidget;
  auto* custom = bodyColumn(customBox_, spacing::s);
  custom->addSpacing(spacing::s);
  custom->addWidget(scheduleStep_);
  custom->addSpacing(spacing::s);
  custom->addWidget(sectionHeading(QStringLiteral("Backup type")));
  custom->addWidget(wizardText(
      QStringLiteral("Incremental backups capture only the changed regions of each VHDX since the last backup, "
                     "dramatically reducing upload time and storage. A fresh full is taken automatically after the "
                     "configured number of incrementals to keep restore times bounded."),
      12, QFont::Normal, true, true));
  addKindTiles(custom);
  custom->addWidget(buildSyntheticRow());
  schedule->addWidget(customBox_);
  schedule->addStretch(1);
}

// The backup kinds of the custom preset.
void HypervBackupWizard::addKindTiles(QVBoxLayout* custom) {
  // The kind strings are stored in the choices and compared elsewhere: applyPreset() sets
  // "incremental_chain" and update() shows the synthetic-full row for it. Renaming one here means
  // changing those places too.
  const struct {
    const char* kind;
    const char* caption;
    const char* description;
  } kinds[] = {
      {"incremental_chain", "Incremental (full weekly + incrementals daily)",
       "Recommended. The scheduler runs an incremental on each due interval and promotes to a fresh full once the "
       "chain reaches 7 entries."},
      {"full_only", "Full only (legacy behavior)",
       "Every run captures the entire VHDX. Simpler restore chain but uses far more bandwidth and storage."},
  };
  for (const auto& k : kinds) {
    ChoiceTile t = makeChoiceTile(QStringLiteral("hypervWizard.kind.") + QLatin1String(k.kind),
                                  QString::fromUtf8(k.caption), QString::fromUtf8(k.description));
    const QString kind = QString::fromUtf8(k.kind);
    // Only the kind changes. Choosing "full_only" hides the synthetic-full row but keeps its flag,
    // so going back to the chain shows the earlier tick.
    auto choose = [this, kind] {
      choices_.backupKind = kind;
      refresh();
    };
    connect(t.tile, &WizardTile::clicked, this, choose);
    connect(t.button, &QAbstractButton::clicked, this, choose);
    custom->addWidget(t.tile);
    kindTiles_.push_back(t);
  }
}

// The divider and the text sit in the same widget as the check box, so update() can hide all of
// them with one call.
QWidget* HypervBackupWizard::buildSyntheticRow() {
  syntheticRow_ = new QWidget;
  auto* syntheticColumn = bodyColumn(syntheticRow_, spacing::xs);
  syntheticColumn->addWidget(rule());
  synthetic_ = new QCheckBox(QStringLiteral("Synthetic full when chain reaches cap (recommended)"));
  synthetic_->setObjectName(QStringLiteral("hypervWizard.syntheticFull"));
  synthetic_->setFont(AppTheme::font(13, QFont::DemiBold));
  connect(synthetic_, &QCheckBox::clicked, this, [this](bool on) {
    choices_.syntheticFull = on;
    refresh();
  });
  syntheticColumn->addWidget(synthetic_, 0, Qt::AlignLeft);
  syntheticColumn->addWidget(wizardText(
      QStringLiteral("When the incremental chain hits its length cap, reassemble the existing chain from cloud bytes and "
                     "re-stream it as a new full — every chunk dedups, so there is virtually zero VHDX re-upload. "
                     "Disable to fall back to re-uploading the entire live VHDX on chain-cap events (pre-v1.7 "
                     "behavior)."),
      12, QFont::Normal, true, true));
  return syntheticRow_;
}

// The selection is filled into a copy, so choices() does not carry the ticked machines. The size
// is the sum of the machines' disk totals, while the file count is the number of machines: one
// with a single disk and one with two are saved as 2, not 3.
void HypervBackupWizard::saveSet() {
  HypervChoices c = choices_;
  c.selected = selectedVms();
  BackupSetFields f = baseFields(suggestedName(), "hyperv", hypervMetadata(c));
  std::int64_t total = 0;
  for (const auto& vm : c.selected) total += vm.totalDiskBytes();
  f.totalSizeBytes = total;
  f.fileCount = static_cast<std::int64_t>(c.selected.size());
  save(BackupSet(std::move(f)));
}

// The flag goes up before the request so the placeholder shows at once. In the answer it must come
// down before refresh(), because drawVms() queues the missing tiles only when loading_ is false.
// The answer may arrive after the wizard has closed, hence the guarded pointer.
void HypervBackupWizard::refreshVms() {
  loading_ = true;
  refresh();
  QPointer<HypervBackupWizard> self(this);
  context_.bridge.state().refreshHypervVMs([self] {
    if (!self) return;
    self->loading_ = false;
    self->refresh();
  });
}

// A fixed preset overwrites the schedule, kind, synthetic flag and chain length, so custom edits
// are lost. An id without a preset record drops only the chain length and keeps the rest as a
// starting point: "full_only" under custom, then "standard", then custom again starts from
// "incremental_chain" with the schedule of "standard".
void HypervBackupWizard::applyPreset(const QString& id) {
  choices_.preset = id;
  if (const HypervPreset* preset = hypervPreset(id)) {
    schedule_ = preset->schedule;
    choices_.backupKind = QStringLiteral("incremental_chain");
    choices_.syntheticFull = true;
    choices_.chainLength = preset->chainLength;
  } else {
    choices_.chainLength.reset();
  }
  refresh();
}

// The result follows the order of the list, not of the clicks. An id whose machine has left the
// list stays in selectedIds_ without counting, and counts again if the machine comes back.
std::vector<HypervVmInfo> HypervBackupWizard::selectedVms() const {
  std::vector<HypervVmInfo> out;
  for (const auto& vm : context_.bridge.state().hypervVMs())
    if (selectedIds_.count(vm.id)) out.push_back(vm);
  return out;
}

QString HypervBackupWizard::suggestedName() const { return hypervSuggestedName(selectedVms()); }

void HypervBackupWizard::drawVms(std::size_t budget) {
  const std::vector<HypervVmInfo> vms = context_.bridge.state().hypervVMs();
  scanning_->setVisible(loading_);
  empty_->setVisible(!loading_ && vms.empty());
  // update() passes 0, so after the first tiles exist a refresh only repaints them and leaves new
  // machines to the queued turns. With 25 machines and detection finished, the first call builds
  // 10, the next turn 8 and the last one 7.
  if (tiles_.empty()) budget = std::max(budget, kFirstTiles);
  std::size_t built = 0;
  bool more = false;
  std::set<std::string> listed;
  std::vector<QWidget*> order;  // the tiles of the listed machines, in the list's order
  for (const auto& vm : vms) {
    listed.insert(vm.id);
    auto it = tiles_.find(vm.id);
    if (it == tiles_.end()) {
      if (built == budget) {
        // The walk goes on when the budget is spent: machines further down may already have tiles
        // that need fresh text and a place, and an id missing from listed would get its tile
        // hidden below.
        more = true;
        continue;
      }
      ++built;
      ChoiceTile t = makeChoiceTile(QStringLiteral("hypervWizard.vm.") + QString::fromStdString(vm.id),
                                    QString::fromStdString(vm.name), QString(), true);
      t.description->show();
      auto* chip = new Chip(QString(), AppTheme::muted());
      chip->setObjectName(t.tile->objectName() + QStringLiteral(".state"));
      t.tile->row()->addWidget(chip, 0, Qt::AlignVCenter);
      // vm belongs to this call's copy of the list, so the handlers need an id of their own.
      const std::string id = vm.id;
      connect(t.tile, &WizardTile::clicked, this, [this, id] {
        // erase() returns 0 when the id was not ticked, and only then is it inserted: a click on
        // the tile toggles. The button's handler sets the state it is given instead, so the model
        // matches what the button shows.
        if (!selectedIds_.erase(id)) selectedIds_.insert(id);
        refresh();
      });
      connect(t.button, &QAbstractButton::clicked, this, [this, id](bool on) {
        if (on)
          selectedIds_.insert(id);
        else
          selectedIds_.erase(id);
        refresh();
      });
      it = tiles_.emplace(vm.id, VmTile{t, chip}).first;
    }
    const ChoiceTile& t = it->second.choice;
    // Name, details and state are written on each pass, since a machine can be renamed or started
    // while keeping its id.
    t.caption->setText(QString::fromStdString(vm.name));
    t.description->setText(hypervVmLine(vm));
    it->second.state->setText(QString::fromStdString(vm.state));
    it->second.state->setColour(vm.isRunning() ? AppTheme::success() : AppTheme::muted());
    const bool on = selectedIds_.count(vm.id) > 0;
    t.tile->setSelected(on);
    const QSignalBlocker block(t.button);
    t.button->setChecked(on);
    order.push_back(t.tile);
  }
  // The tiles follow the list's order (a tile already in its place stays
  // put); machines gone from it are hidden.
  for (int i = 0; i < static_cast<int>(order.size()); ++i) {
    // Places before i are already right, so a misplaced tile is always further down and moving it
    // up does not shift i; insertWidget() takes it out of its old place. For tiles A, B, C and the
    // list C, A, B, only C moves. Tiles of machines no longer listed end up behind the others.
    QLayoutItem* item = vmTiles_->itemAt(i);
    if (!item || item->widget() != order[static_cast<std::size_t>(i)])
      vmTiles_->insertWidget(i, order[static_cast<std::size_t>(i)]);
  }
  // Tiles are hidden, not deleted, so a machine that returns gets its old tile back with its
  // handlers.
  for (auto& [id, t] : tiles_) t.choice.tile->setVisible(listed.count(id) > 0);
  // While detection runs the list may still change: the rest waits for it.
  if (more && !morePending_ && !loading_) {
    // Lets one batch wait at a time; refreshes that come in between would otherwise each queue
    // another.
    morePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Cleared first, so that the call below can queue the batch after it.
          morePending_ = false;
          drawVms(kTilesPerTurn);
        },
        Qt::QueuedConnection);
  }
}

void HypervBackupWizard::update() {
  drawVms(0);
  {
    const QSignalBlocker block(appAware_);
    appAware_->setChecked(choices_.applicationAware);
  }
  {
    const QSignalBlocker block(retain_);
    retain_->setCurrentIndex(retain_->findData(choices_.retainVersions));
  }
  retainText_->setText(
      QStringLiteral("Keep the last %1 backup versions before pruning the oldest.").arg(choices_.retainVersions));
  for (auto& t : presetTiles_) {
    // The dot is part of the match, so an id that is merely the tail of another does not select it
    // as well: ".standard" fits "hypervWizard.preset.standard" but not a name ending in
    // "nonstandard".
    const bool on = t.tile->objectName().endsWith(QLatin1Char('.') + choices_.preset);
    t.tile->setSelected(on);
    const QSignalBlocker block(t.button);
    t.button->setChecked(on);
  }
  customBox_->setVisible(choices_.preset == QLatin1String("custom"));
  for (auto& t : kindTiles_) {
    const bool on = t.tile->objectName().endsWith(QLatin1Char('.') + choices_.backupKind);
    t.tile->setSelected(on);
    const QSignalBlocker block(t.button);
    t.button->setChecked(on);
  }
  syntheticRow_->setVisible(choices_.backupKind == QLatin1String("incremental_chain"));
  {
    const QSignalBlocker block(synthetic_);
    synthetic_->setChecked(choices_.syntheticFull);
  }
  const std::vector<HypervVmInfo> selected = selectedVms();
  QStringList names;
  for (const auto& vm : selected) names << QString::fromStdString(vm.name);
  // The names are filled in last because each arg() searches the text built so far, so a machine
  // name containing "%2" stays as it is. Web and Db give "2 (Web, Db)".
  review_->setItems({
      {QStringLiteral("VMs"), QStringLiteral("%1 (%2)").arg(selected.size()).arg(names.join(QStringLiteral(", "))),
       QStringLiteral("dns")},
      {QStringLiteral("Mode"),
       choices_.applicationAware ? QStringLiteral("Application-aware (VSS)") : QStringLiteral("Crash-consistent"),
       QStringLiteral("shield")},
      {QStringLiteral("Retention"), QStringLiteral("Keep last %1 versions").arg(choices_.retainVersions),
       QStringLiteral("history")},
      {QStringLiteral("Destination"), destinations_.summary(), QStringLiteral("cloud")},
      {QStringLiteral("Schedule"), schedule_.summary(), QStringLiteral("event")},
  });
  review_->setNote(choices_.applicationAware
                       ? std::nullopt
                       : std::optional<QString>(QStringLiteral("Crash-consistent mode: databases inside the guest may "
                                                               "need additional log replay on restore.")));
  // A typed name is left alone. The comparison spares the field a needless setText(), which would
  // move the cursor and clear the undo history on each refresh.
  if (!nameTyped_ && review_->nameField()->text() != suggestedName()) review_->nameField()->setText(suggestedName());
}

// The closing flags are worked out on each call. The first step needs a ticked machine that is
// still listed, the third a valid destination; the others hold a usable value from the start. The
// order is the order of the pages.
std::vector<WizardStepDef> HypervBackupWizard::steps() {
  return {
      {QStringLiteral("Select VMs"),
       QStringLiteral("Pick the virtual machines this set will protect. Each VM is captured via VSS-quiesced snapshots."),
       vmBody_, !selectedVms().empty()},
      {QStringLiteral("Backup options"),
       QStringLiteral("Application-aware backups quiesce the guest OS to capture transactionally consistent state. "
                      "Crash-consistent is faster but only safe for VMs without active databases."),
       optionsBody_, true},
      {QStringLiteral("Destination"),
       QStringLiteral("Where the encrypted backup chunks are stored. You can fan out to multiple destinations at once."),
       destinationStep_, destinations_.isValid()},
      {QStringLiteral("Schedule"), QStringLiteral("When the agent should run this backup automatically."), scheduleBody_,
       true},
      {QStringLiteral("Review"), std::nullopt, review_, true},
  };
}

}  // namespace corvane::ui
