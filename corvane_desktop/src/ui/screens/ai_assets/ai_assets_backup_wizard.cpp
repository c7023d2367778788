/*
 * Runs the four-step wizard that creates or edits a backup set for AI assets. The selection,
 * destinations, schedule, name and step index are held here, and the step widgets only display
 * them: each change is stored in a member and then refresh() pushes the whole state back out and
 * renders the steps again. submit() builds the set from that same state and hands it to the
 * application state through the bridge. An existing set switches the titles, the starting values
 * and the final call from add to update.
 */
#include "ui/screens/ai_assets/ai_assets_backup_wizard.h"

#include <QtCore/QDateTime>
#include <QtWidgets/QCheckBox>

#include <cstdio>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "services/keys/encryption_key_service.h"
#include "ui/bridge/error_text.h"
#include "ui/screens/ai_assets/ai_pieces.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/encryption_seams.h"
#include "ui/widgets/tinted_box.h"
#include "ui/wizard/wizard_destination_step.h"
#include "ui/wizard/wizard_review_step.h"
#include "ui/wizard/wizard_schedule_step.h"
#include "ui/wizard/wizard_tile.h"

namespace corvane::ui {

namespace {

constexpr const char* kLocksNote =
    "Some AI tools (Ollama, LM Studio) hold file locks while running; files locked during a run are reported as "
    "failed. Close them before a run.";

}  // namespace

// The base class is initialised before the members, so its arguments can still test the existing
// parameter. After the moves below, the body has to use candidates_ and existing_ instead.
AiAssetsBackupWizard::AiAssetsBackupWizard(PageContext& context, std::vector<AiAssetCandidate> candidates,
                                           const std::set<std::string>& enabledIds, std::optional<BackupSet> existing,
                                           AiAssetsSeams seams)
    : WizardShell(context.bridge, QStringLiteral("aiWizard"),
                  existing ? QStringLiteral("Edit AI Backup") : QStringLiteral("AI Assets Backup"),
                  QStringLiteral("Back up agent transcripts, model caches, and ML experiments alongside your files."),
                  QStringLiteral("auto_awesome"),
                  existing ? QStringLiteral("Save Changes") : QStringLiteral("Create Backup Set")),
      context_(context),
      seams_(std::move(seams)),
      candidates_(std::move(candidates)),
      existing_(std::move(existing)) {
  AiWizardStart start = aiWizardStart(candidates_, enabledIds, existing_);
  selected_ = std::move(start.selected);
  destinations_ = std::move(start.destinations);
  schedule_ = std::move(start.schedule);
  name_ = start.name;
  // The host name source is optional; without one the suggestion is made from no host name.
  suggested_ = aiSuggestedName(seams_.hostName ? seams_.hostName() : std::nullopt);

  onStepChanged = [this](int index) {
    step_ = index;
    refresh();
  };
  onFinish = [this] { submit(); };

  // The selection body, both step widgets and the review must all exist before the first
  // refresh(), which uses each of them.
  selectionBody_ = new QWidget;
  buildSelection();
  destinationStep_ = new WizardDestinationStep(context.presenter);
  destinationStep_->onChanged = [this](const WizardDestinations& value) {
    destinations_ = value;
    refresh();
  };
  scheduleStep_ = new WizardScheduleStep(context.presenter);
  scheduleStep_->onChanged = [this](const WizardSchedule& value) {
    schedule_ = value;
    refresh();
  };
  // The suggestion is only displayed here; name_ stays empty, and submit() makes the same choice
  // again when it saves.
  review_ = new WizardReviewStep(name_.isEmpty() ? suggested_ : name_);
  review_->onNameChanged = [this](const QString& text) {
    name_ = text;
    refresh();
  };
  review_->setNote(QString::fromLatin1(kLocksNote));
  refresh();

  // The key service opens its files on first use: asked on the executor.
  const EncryptionSeams services = encryptionSeamsOf(context);
  // The work captures the services by value and not the wizard, because it runs on the executor
  // and must not touch widgets or members. Only the second function, which gets the answer, uses
  // this.
  context.bridge.callFor<bool>(
      [services] {
        try {
          return services.keyService().isConfigured();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "AiAssetsBackupWizard: key state unreadable: %s\n", e.what());
          return false;
        }
      },
      this, [this](bool configured) {
        encrypted_ = configured;
        refresh();
      });
}

void AiAssetsBackupWizard::buildSelection() {
  auto* column = new QVBoxLayout(selectionBody_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing::s);
  const std::vector<AiAssetGroup> groups = groupByType(candidates_, true);
  if (groups.empty()) {
    auto* box = new TintedBox(AppTheme::warning(), QStringLiteral("warning"));
    box->setObjectName(QStringLiteral("aiWizard.noneDetected"));
    box->addText(QStringLiteral("No AI assets were detected on this machine. Close the wizard and run a scan on the "
                                "AI Assets screen first."));
    column->addWidget(box);
  }
  for (const AiAssetGroup& group : groups) {
    auto* caption = wizardText(aiAssetTypeLabel(group.assetType).toUpper(), 11, QFont::Bold, true);
    caption->setObjectName(QStringLiteral("aiWizard.group.") + QString::fromStdString(group.assetType));
    column->addWidget(caption);
    for (const AiAssetCandidate* c : group.members) {
      const QString base = QStringLiteral("aiWizard.candidate.") + QString::fromStdString(c->id);
      auto* tile = new WizardTile(base);
      auto* check = new QCheckBox;
      check->setObjectName(base + QStringLiteral(".check"));
      check->setAccessibleName(QString::fromStdString(c->name));
      tile->row()->insertWidget(0, check, 0, Qt::AlignTop);
      auto* head = new QHBoxLayout;
      head->setSpacing(spacing::s);
      head->addWidget(wizardText(QString::fromStdString(c->name), 13, QFont::DemiBold));
      head->addWidget(aiBadge(base + QStringLiteral(".provider"), QString::fromStdString(c->provider), aiAccent()));
      head->addStretch(1);
      tile->column()->addLayout(head);
      auto* line = wizardText(aiFormatBytes(c->sizeBytes) + QStringLiteral(" · ") + aiItemsText(c->itemCount), 12,
                              QFont::Normal, true);
      line->setObjectName(base + QStringLiteral(".line"));
      tile->column()->addWidget(line);
      if (c->sourcePath)
        tile->column()->addWidget(aiPathLabel(base + QStringLiteral(".path"), QString::fromStdString(*c->sourcePath)));
      // The handlers keep their own copy of the id, as they run long after the loop's variables
      // are gone.
      const std::string id = c->id;
      // Whether the id is selected is looked up at the moment of the click, so the tile flips the
      // current state; the check box passes on its new state instead.
      connect(tile, &WizardTile::clicked, this, [this, id] { setSelected(id, !selected_.count(id)); });
      connect(check, &QCheckBox::toggled, this, [this, id](bool on) { setSelected(id, on); });
      tiles_.push_back({id, tile, check});
      column->addWidget(tile);
    }
    column->addSpacing(spacing::s);
  }
  column->addStretch(1);
}

// Both the tile and its check box end up here, so selected_ is the one record of the choice and
// refresh() brings the two widgets into line with it.
void AiAssetsBackupWizard::setSelected(const std::string& id, bool on) {
  if (busy_) return;
  if (on)
    selected_.insert(id);
  else
    selected_.erase(id);
  refresh();
}

// This also runs from the steps' onChanged handlers, so setValue() on a step must not call
// onChanged, or the two would call each other without end.
void AiAssetsBackupWizard::refresh() {
  for (const CandidateTile& t : tiles_) {
    const bool on = selected_.count(t.id) > 0;
    // After a click on the tile, setChecked() would otherwise emit toggled and enter setSelected()
    // and refresh() again in the middle of this loop.
    QSignalBlocker block(t.check);
    t.check->setChecked(on);
    t.tile->setSelected(on);
  }
  destinationStep_->setValue(destinations_);
  scheduleStep_->setValue(schedule_);
  // The review counts chosen candidates, not the files in them: two candidates of 40 and 2 items,
  // 1000 and 500 bytes, are summed up as 2 items and 1500 bytes.
  const std::vector<AiAssetCandidate> picked = chosen();
  std::int64_t bytes = 0;
  for (const AiAssetCandidate& c : picked) bytes += c.sizeBytes;
  review_->setItems({
      {QStringLiteral("AI Assets"),
       aiItemsText(static_cast<std::int64_t>(picked.size())) + QStringLiteral(" · ") + aiFormatBytes(bytes),
       QStringLiteral("auto_awesome")},
      {QStringLiteral("Destination"), destinations_.summary(), QStringLiteral("cloud")},
      {QStringLiteral("Schedule"), schedule_.summary(), QStringLiteral("event_repeat")},
  });
  render({steps(), step_, busy_});
}

// Built anew on each refresh(), so the conditions and the Destination text follow the current
// state while the step widgets stay the same objects. The schedule has no condition to meet.
std::vector<WizardStepDef> AiAssetsBackupWizard::steps() {
  // Mirrors the fallback in submit(): a blank name is accepted as long as there is a suggestion to
  // take its place.
  const bool named = !name_.trimmed().isEmpty() || !suggested_.isEmpty();
  return {
      {QStringLiteral("Select assets"),
       QStringLiteral("Pick the AI assets to protect. Only items detected on this machine are shown — scan again on "
                      "the AI Assets screen if something is missing."),
       selectionBody_, !chosen().empty()},
      {QStringLiteral("Destination"),
       encrypted_ ? QStringLiteral("Where the encrypted backup chunks are stored. You can fan out to multiple "
                                   "destinations at once.")
                  : QStringLiteral("Where the backup chunks are stored. Encryption is not set up: they are stored "
                                   "unencrypted."),
       destinationStep_, destinations_.isValid()},
      {QStringLiteral("Schedule"),
       QStringLiteral("AI assets typically change weekly, not daily. A weekend schedule avoids competing with active "
                      "coding sessions."),
       scheduleStep_, true},
      {QStringLiteral("Review"), std::nullopt, review_, named},
  };
}

void AiAssetsBackupWizard::submit() {
  if (busy_) return;
  // Set before anything else so that a second click on the finish button cannot save twice. It is
  // cleared only in fail(), which lets the user try again; after a successful save the wizard
  // closes.
  busy_ = true;
  review_->setFailure(std::nullopt);
  refresh();
  // Used for errors while the set is built and for those of the later save. It is copied into the
  // callback below, since that outlives this function.
  auto fail = [this](std::exception_ptr error) {
    busy_ = false;
    review_->setFailure(QStringLiteral("Could not save: ") + errorText(error));
    refresh();
  };
  std::optional<BackupSet> set;
  try {
    const std::int64_t now = seams_.nowMs ? seams_.nowMs() : QDateTime::currentMSecsSinceEpoch();
    const QString typed = name_.trimmed();
    // A name of "  Laptop " is saved as "Laptop", and one of only spaces becomes the suggestion. A
    // new id is requested only when creating; an edit passes the existing set along instead.
    set = aiBackupSet({chosen(), destinations_, schedule_, typed.isEmpty() ? suggested_ : typed}, existing_,
                      existing_ ? std::string() : context_.bridge.state().newBackupSetId(now));
  } catch (...) {
    return fail(std::current_exception());
  }
  const bool editing = existing_.has_value();
  // Through the bridge, so the answer comes on a later turn of the loop
  // and only while the wizard lives.
  context_.bridge.call([] {}, this, [this, set = *set, editing, fail](std::exception_ptr error) {
    if (error) return fail(error);
    // The function given to the bridge is empty, so the save itself happens here, in the answer.
    // Its exceptions are caught so that they reach the review step rather than the event loop.
    try {
      if (editing)
        context_.bridge.state().updateBackupSet(set);
      else
        context_.bridge.state().addBackupSet(set);
    } catch (...) {
      return fail(std::current_exception());
    }
    // Reached only when the save did not throw, as both error paths return before it.
    closeSaved();
  });
}

}  // namespace corvane::ui
