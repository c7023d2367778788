#pragma once
// HypervRestoreScreen: the pushed page that rebuilds the virtual disks of
// chosen VMs of one "hyperv" restore point into a folder. The selection
// panel lists the restore point's VMs as tiles; a VM none of whose disks
// holds chunk ids cannot be restored and starts unticked, its box disabled.
// The target folder comes from the folder picker only. Before a run the
// page works out, off the GUI thread, which disk files the run would write:
// one that is a disk of a VM registered on this host refuses the run; files
// already there are named in "Replace <n> existing disk files?", and only a
// yes runs with replacing allowed. The run goes through startRestoreRun
// (key step, the running-restore refusal, registration with the selected
// VMs' bytes and disk count, the runner on a worker, the job ended in every
// case); the restoring panel shows "<VM> / <disk>" and the bytes; the result
// panel one tile per VM with a line per disk. An error raised before any
// work ends on the result panel's failure form, a cancellation back on the
// selection. Closing the page never stops a run. GUI thread.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/catalog/manifest_info.h"
#include "ui/screens/server_restore/hyperv_restore_rules.h"
#include "ui/screens/server_restore/server_restore_seams.h"
#include "ui/widgets/page.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

class CircularProgress;

class HypervRestoreScreen : public Page {
  Q_OBJECT
 public:
  HypervRestoreScreen(PageContext& context, ManifestInfo restorePoint, QWidget* parent = nullptr);
  HypervRestoreScreen(PageContext& context, ManifestInfo restorePoint, ServerRestoreSeams ports,
                      QWidget* parent = nullptr);

  bool restoring() const { return restoring_; }
  const std::set<std::string>& selected() const { return selected_; }
  const std::optional<HypervRestoreResult>& result() const { return result_; }

 private:
  struct Tile {
    QFrame* frame;
    QCheckBox* box;
    std::string name;
  };
  void buildSelectionPanel(QVBoxLayout* column);
  void buildRestoringPanel(QVBoxLayout* column);
  void pickFolder();
  void runRestore();
  void checkTargetThenRun();
  void refuseClash(const RegisteredDiskClash& clash);
  void askReplace(const std::vector<std::string>& existing);
  void startRun(bool replaceExisting);
  void confirmCancel();
  void showResult(const HypervRestoreResult& result, const std::optional<QString>& error);
  void drawPanels();
  void drawSelection();
  void drawRestoring();

  ServerRestoreSeams ports_;
  ManifestInfo point_;
  std::string setId_;
  std::string setName_;
  std::vector<HypervVmEntry> vms_;
  std::set<std::string> selected_;
  std::optional<std::string> target_;
  bool checking_ = false;
  bool restoring_ = false;
  std::optional<HypervRestoreProgress> progress_;
  std::optional<HypervRestoreResult> result_;
  std::optional<std::string> runningJobId_;

  QVBoxLayout* column_ = nullptr;
  QWidget* selection_ = nullptr;
  std::vector<Tile> tiles_;
  QLineEdit* folder_ = nullptr;
  QPushButton* start_ = nullptr;
  QWidget* restoringPanel_ = nullptr;
  CircularProgress* ring_ = nullptr;
  QLabel* line_ = nullptr;
  QLabel* counts_ = nullptr;
  QWidget* resultPanel_ = nullptr;
};

}  // namespace corvane::ui
