/*
 * Builds the wizard that picks volumes for a bare-metal image and saves the choice as a backup
 * set. The constructor lays out the pages, then asks for volumes and the encryption setting
 * through the bridge; the answer fills volumes_ and preselects the required drives. From then on
 * selected_, a set of drive names, is the single source for the tiles, the review page, the
 * destination check and the saved set. A click on a tile's button edits that set and calls
 * refresh(), while update() and steps() recompute what they show from it.
 */
#include "ui/screens/server_backup/bmr_backup_wizard.h"

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/server_backup/server_wizard_rules.h"
#include "ui/screens/server_backup/server_wizard_widgets.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/wizard/wizard_scanning_placeholder.h"
#include "ui/wizard/wizard_tile.h"

namespace corvane::ui {

namespace {

// Carries both answers of the detection job back in one value, so the wizard takes them over
// together.
struct Detected {
  std::vector<BmrVolume> volumes;
  bool encrypted = false;
};

}  // namespace

BmrBackupWizard::BmrBackupWizard(PageContext& context, ServerWizardSeams ports)
    : ServerWizard(context, std::move(ports), QStringLiteral("bmrWizard"), QStringLiteral("Bare-Metal Recovery"),
                   QStringLiteral("Full system image of the chosen volumes, restored to a drive from the bare-metal "
                                  "restore page."),
                   QStringLiteral("settings_backup_restore"),
                   WizardSchedule{.type = "weekly", .time = "04:00", .dayOfWeek = 7},
                   {BackupDestination::cloud, BackupDestination::localPc, BackupDestination::networkPc}) {
  // Reads the member because the parameter was already moved into the base class. A missing
  // hostName function and an empty answer both end in the "this server" fallback.
  const std::optional<std::string> host = ports_.hostName ? ports_.hostName() : std::nullopt;
  host_ = host ? QString::fromStdString(*host) : QStringLiteral("this server");
  volumesBody_ = new QWidget;
  auto* column = bodyColumn(volumesBody_, spacing::s);
  scanning_ = new WizardScanningPlaceholder(context_.bridge, QStringLiteral("settings_backup_restore"),
                                            QStringLiteral("Enumerating local volumes…"),
                                            QStringLiteral("Querying Get-Volume to find system, boot, and data drives."));
  column->addWidget(scanning_);
  noVolume_ = noticeBox(QStringLiteral("bmrWizard.noVolume"), AppTheme::warning(), QStringLiteral("warning"),
                        QStringLiteral("No volumes were detected. Make sure PowerShell is enabled and Corvane is running "
                                       "with sufficient privileges."));
  noVolume_->hide();
  column->addWidget(noVolume_);
  volumeTiles_ = new QVBoxLayout;
  volumeTiles_->setSpacing(spacing::s);
  column->addLayout(volumeTiles_);
  column->addStretch(1);

  notesBody_ = new QWidget;
  auto* notes = bodyColumn(notesBody_, spacing::m);
  const struct {
    const char* icon;
    const char* text;
  } noteTexts[] = {
      {"usb",
       "To restore, the bare-metal restore page reassembles the image onto a drive. The machine then boots Windows "
       "installation media or WinRE and runs the command written in RESTORE_INSTRUCTIONS.txt beside the image."},
      {"swap_horiz",
       "Restoring onto different hardware uses Windows' own recovery: drivers for a new storage controller or network "
       "card may have to be loaded there by hand."},
      {"checklist",
       "BMR images do NOT replace Hyper-V VM backups. Run both for production hypervisors — BMR for the host, VM-level "
       "for the guests."},
  };
  // Numbers the object names from 0, so the three notes become bmrWizard.note.0 to
  // bmrWizard.note.2 in table order.
  int n = 0;
  for (const auto& note : noteTexts) {
    auto* row = new QHBoxLayout;
    row->setSpacing(spacing::m);
    row->addWidget(iconLabel(QString::fromUtf8(note.icon), 20, AppTheme::brand()), 0, Qt::AlignTop);
    auto* text = wizardText(QString::fromUtf8(note.text), 13, QFont::Normal, false, true);
    text->setObjectName(QStringLiteral("bmrWizard.note.%1").arg(n++));
    row->addWidget(text, 1);
    notes->addLayout(row);
  }
  notes->addStretch(1);

  // Needs host_, which is why the host name is settled at the top of the constructor.
  reviewStep(suggestedName());
  // The selection is read when the wizard finishes, not now, so it includes every later click.
  onFinish = [this] {
    BackupSetFields f = baseFields(suggestedName(), "bmr", bmrMetadata(selectedVolumes()));
    std::int64_t total = 0;
    // Counts used space, not capacity: a volume of 500 GB with 200 GB free adds 300 GB.
    for (const auto& v : selectedVolumes()) total += v.sizeBytes - v.freeBytes;
    f.totalSizeBytes = total;
    // For this kind of set the file count is the number of chosen volumes.
    f.fileCount = static_cast<std::int64_t>(selectedVolumes().size());
    save(BackupSet(std::move(f)));
  };
  // Brings the pages up in their loading state before the detection answer arrives.
  refresh();
  // Both functions are copied into locals so the job captures them by value and does not reach
  // into the wizard while it runs.
  auto list = ports_.listVolumes;
  auto encrypted = ports_.encryptionConfigured;
  context_.bridge.callFor<Detected>(
      [list, encrypted] {
        // A function that was not supplied counts as no volumes or as not encrypted, so the wizard
        // still leaves its loading state.
        return Detected{list ? list() : std::vector<BmrVolume>{}, encrypted ? encrypted() : false};
      },
      this, [this](Detected found) {
        volumes_ = std::move(found.volumes);
        encrypted_ = found.encrypted;
        // The selection starts over from the required volumes; data volumes stay off until the
        // user ticks them.
        selected_.clear();
        for (const auto& v : volumes_)
          if (bmrRequired(v)) selected_.insert(v.drive);
        // Must be cleared before drawVolumes(), which uses it to hide the scanning placeholder and
        // to allow the notice for an empty list.
        loading_ = false;
        drawVolumes();
        refresh();
      });
}

QString BmrBackupWizard::suggestedName() const { return QStringLiteral("BMR — ") + host_; }

// Walks volumes_ rather than the set, so the result keeps detection order and a drive name without
// a detected volume is ignored.
std::vector<BmrVolume> BmrBackupWizard::selectedVolumes() const {
  std::vector<BmrVolume> out;
  for (const auto& v : volumes_)
    if (selected_.count(v.drive)) out.push_back(v);
  return out;
}

// Can be called repeatedly, because the loop starts at the number of tiles that already exist.
// With three volumes the first call after detection adds three tiles and later calls add none.
// Tile i always belongs to volumes_[i], and update() relies on that pairing.
void BmrBackupWizard::drawVolumes() {
  scanning_->setVisible(loading_);
  noVolume_->setVisible(!loading_ && volumes_.empty());
  for (std::size_t i = tiles_.size(); i < volumes_.size(); ++i) {
    const BmrVolume& v = volumes_[i];
    QString title = QString::fromStdString(v.drive);
    ChoiceTile t = makeChoiceTile(QStringLiteral("bmrWizard.volume.%1").arg(i), title, bmrVolumeLine(v), true);
    t.tile->setTappable(false);
    if (!v.label.empty()) {
      auto* label = wizardText(QStringLiteral("(%1)").arg(QString::fromStdString(v.label)), 12, QFont::Normal, true);
      label->setObjectName(t.tile->objectName() + QStringLiteral(".label"));
      static_cast<QHBoxLayout*>(t.tile->row())->insertWidget(2, label, 0, Qt::AlignTop);
    }
    if (bmrRequired(v)) {
      auto* chip = new Chip(QStringLiteral("Required"), AppTheme::brand());
      chip->setObjectName(t.tile->objectName() + QStringLiteral(".required"));
      t.tile->row()->addWidget(chip, 0, Qt::AlignTop);
      // A disabled button cannot be clicked, so a required drive stays in selected_ once detection
      // has put it there.
      t.button->setEnabled(false);
    }
    // Copied because the click comes long after this loop; the handler then needs neither the
    // reference nor the index.
    const std::string drive = v.drive;
    connect(t.button, &QAbstractButton::clicked, this, [this, drive](bool on) {
      if (on)
        selected_.insert(drive);
      else
        selected_.erase(drive);
      refresh();
    });
    volumeTiles_->addWidget(t.tile);
    tiles_.push_back(t);
  }
}

void BmrBackupWizard::update() {
  drawVolumes();
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const bool on = selected_.count(volumes_[i].drive) > 0;
    tiles_[i].tile->setSelected(on);
    // Setting the check mark from code would otherwise emit toggled signals, although this only
    // mirrors selected_ back to the button.
    const QSignalBlocker block(tiles_[i].button);
    tiles_[i].button->setChecked(on);
  }
  // Recomputed here because the refusal depends on the chosen volumes as well as the destinations,
  // so ticking a volume can change it.
  destinationStep_->setRefusal(bmrDestinationRefusal(destinations_.destinations, selectedVolumes()));
  QStringList drives;
  for (const auto& v : selectedVolumes()) drives << QString::fromStdString(v.drive);
  review_->setItems({
      {QStringLiteral("Volumes"), drives.isEmpty() ? QStringLiteral("—") : drives.join(QStringLiteral(", ")),
       QStringLiteral("storage")},
      {QStringLiteral("Destination"), destinations_.summary(), QStringLiteral("cloud")},
      {QStringLiteral("Schedule"), schedule_.summary(), QStringLiteral("event")},
      {QStringLiteral("Image format"),
       encrypted_ ? QStringLiteral("wbadmin VHDX + chunked + AES-256-GCM") : QStringLiteral("wbadmin VHDX + chunked"),
       QStringLiteral("inventory_2")},
  });
  review_->setNote(QStringLiteral("Test your BMR image by restoring it to a VM at least quarterly."));
}

std::vector<WizardStepDef> BmrBackupWizard::steps() {
  // One required volume in the selection is enough, since required volumes are preselected
  // together and their buttons are locked. While loading, or when only data volumes are selected,
  // this stays false and so does the flag of the Volumes step.
  bool required = false;
  for (const auto& v : selectedVolumes()) required = required || bmrRequired(v);
  return {
      {QStringLiteral("Volumes"),
       QStringLiteral("System + boot volumes are required and pre-selected. Add data volumes you also want included in "
                      "the BMR image."),
       volumesBody_, required},
      {QStringLiteral("Restore notes"),
       QStringLiteral("Read this once — you don't configure anything here, but knowing the restore story up front "
                      "prevents recovery-day surprises."),
       notesBody_, true},
      {QStringLiteral("Destination"),
       QStringLiteral("BMR images are large. Cloud (Corvane) is recommended for offsite copies; pair with a local "
                      "target on a volume outside the image for fast restore."),
       destinationStep_,
       destinations_.isValid() && !bmrDestinationRefusal(destinations_.destinations, selectedVolumes())},
      {QStringLiteral("Schedule"), std::nullopt, scheduleStep_, true},
      {QStringLiteral("Review"), std::nullopt, review_, true},
  };
}

}  // namespace corvane::ui
