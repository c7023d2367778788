#pragma once
// WizardDestinationStep: the body of every wizard's Destination step: one
// tile per kind offered (checkbox, icon, label; ticked tiles tinted), under
// a ticked folder kind its path field with Browse and, for Google Drive and
// OneDrive, the sync hint; then the numbered panel "Backups will be written
// to:". Like the schedule step it only shows its value and sends new ones.
//
// Ticking runs the shared destination rules (detection of the sync folders,
// appending in tick order, the cloud put back when the last is unticked).
// The S3-compatible and Azure tiles stay disabled: their settings cannot be
// entered in a wizard, and a ticked one would block the step for good.
// A wizard may show a refusal under the tiles (the bare-metal wizard's).
// Objects "wizard.destinations.<kind id>" (tile), ".<kind id>.check",
// ".<kind id>.path", ".<kind id>.browse", ".<kind id>.hint",
// "wizard.destinations.panel", "wizard.destinations.refusal". GUI thread.
#include <QtWidgets/QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "models/backup_destination.h"
#include "ui/helpers/destination_choices.h"
#include "ui/platform/host_system.h"
#include "ui/wizard/wizard_destinations.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

class Presenter;

// The field texts of a folder kind in a wizard: label and hint, of the
// system's own form (a UNC path for a share on Windows, the folder where the
// share is mounted elsewhere).
struct WizardPathTexts {
  QString label;
  QString hint;
};
WizardPathTexts wizardPathTexts(BackupDestination kind, HostSystem system = thisHostSystem());
// The sync hint of Google Drive and OneDrive for the field's text, naming
// the system's sync client (on Windows the official one; elsewhere, where
// there is none, a sync tool the user runs).
QString wizardSyncHint(BackupDestination kind, const QString& fieldText, HostSystem system = thisHostSystem());

class WizardDestinationStep : public QWidget {
  Q_OBJECT
 public:
  // `allowed`: the kinds offered, in order; empty: all seven.
  WizardDestinationStep(Presenter& presenter, std::vector<BackupDestination> allowed = {},
                        const SyncFolderEnvironment& env = machineSyncFolderEnvironment(), QWidget* parent = nullptr);

  void setValue(const WizardDestinations& value);
  const WizardDestinations& value() const { return value_; }
  void setRefusal(const std::optional<QString>& refusal);
  std::function<void(const WizardDestinations&)> onChanged;

 private:
  struct Tile {
    BackupDestination kind;
    QFrame* frame;
    QCheckBox* check;
    QLabel* label;
    QWidget* pathRow = nullptr;
    QLineEdit* path = nullptr;
    QLabel* hint = nullptr;
  };
  void buildTile(BackupDestination kind);
  void toggle(BackupDestination kind, bool on);
  void browse(BackupDestination kind);
  Tile* tileOf(BackupDestination kind);
  void drawPanel();

  Presenter& presenter_;
  const SyncFolderEnvironment& env_;
  WizardDestinations value_;
  std::vector<Tile> tiles_;
  QVBoxLayout* tilesLayout_;
  QLabel* refusal_;
  QVBoxLayout* panelLines_;
  std::vector<QLabel*> lines_;
  QLabel* emptyLine_;
};

}  // namespace corvane::ui
