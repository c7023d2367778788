#pragma once
// BmrRestoreScreen: the pushed page that turns one "bmr" restore point back
// into a WindowsImageBackup tree in a folder the user picks (typically an
// external drive), with RESTORE_INSTRUCTIONS.txt beside it; it never
// restores the running system. Before a run the page refuses, off the GUI
// thread, a folder that already holds a WindowsImageBackup (the runner would
// write the new tree's files over the old one and keep the rest, a mixed
// tree that recovers nothing). The run goes through startRestoreRun (key
// step, the running-restore refusal, registration, the runner on a worker,
// the job ended in every case); the restoring panel shows bytes when the
// restore point records them, else chunks; the result panel the next steps
// or the files that failed. An error raised before any work ends on the
// result panel's failure form, a cancellation back on the selection.
// Closing the page never stops a run. GUI thread.
#include <optional>
#include <string>

#include "services/catalog/manifest_info.h"
#include "ui/screens/server_restore/bmr_restore_rules.h"
#include "ui/screens/server_restore/server_restore_page.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

class BmrRestoreScreen : public ServerRestorePage {
  Q_OBJECT
 public:
  BmrRestoreScreen(PageContext& context, ManifestInfo restorePoint, QWidget* parent = nullptr);
  BmrRestoreScreen(PageContext& context, ManifestInfo restorePoint, ServerRestoreSeams ports,
                   QWidget* parent = nullptr);

  const std::optional<BmrRestoreResult>& result() const { return result_; }

 private:
  void buildSelectionPanel();
  void pickFolder();
  void runRestore() override;
  void startRun(const std::string& target);
  void showResult(const BmrRestoreResult& result, const std::optional<QString>& error);
  bool hasResult() const override { return result_.has_value(); }
  void drawSelection() override;
  void drawRestoring() override;
  QString trimmedTarget() const;

  BmrFacts facts_;
  QString target_;
  bool checking_ = false;
  std::optional<BmrRestoreProgress> progress_;
  std::optional<BmrRestoreResult> result_;

  QPushButton* folderBox_ = nullptr;
  QLabel* folderText_ = nullptr;
};

}  // namespace corvane::ui
