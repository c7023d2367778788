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
#include "ui/screens/server_restore/server_restore_page.h"

class QCheckBox;
class QFrame;
class QLineEdit;
class QVBoxLayout;

namespace corvane::ui {

class HypervRestoreScreen : public ServerRestorePage {
  Q_OBJECT
 public:
  HypervRestoreScreen(PageContext& context, ManifestInfo restorePoint, QWidget* parent = nullptr);
  HypervRestoreScreen(PageContext& context, ManifestInfo restorePoint, ServerRestoreSeams ports,
                      QWidget* parent = nullptr);

  const std::set<std::string>& selected() const { return selected_; }
  const std::optional<HypervRestoreResult>& result() const { return result_; }

 private:
  struct Tile {
    QFrame* frame;
    QCheckBox* box;
    std::string name;
  };
  void buildSelectionPanel();
  void pickFolder();
  void runRestore() override;
  void checkTargetThenRun();
  void refuseClash(const RegisteredDiskClash& clash);
  void askReplace(const std::vector<std::string>& existing);
  void startRun(bool replaceExisting);
  void showResult(const HypervRestoreResult& result, const std::optional<QString>& error);
  bool hasResult() const override { return result_.has_value(); }
  void drawSelection() override;
  void drawRestoring() override;

  std::vector<HypervVmEntry> vms_;
  std::set<std::string> selected_;
  std::optional<std::string> target_;
  bool checking_ = false;
  std::optional<HypervRestoreProgress> progress_;
  std::optional<HypervRestoreResult> result_;

  std::vector<Tile> tiles_;
  QLineEdit* folder_ = nullptr;
};

}  // namespace corvane::ui
