#pragma once
// RestoreScreen: the Restore page, a wizard of four steps ("Source",
// "Select Files", "Destination", "Restore"): the header ("Restore", its
// subtitle and, on Select Files, the set's name), the step indicator and
// the current step's body. The navigation builds a new page on each visit,
// so each visit starts at Source with a fresh listing.
//
// Listing and opening run on the bridge's executor, never on the GUI
// thread: the listing reads each manifest's head only
// (RealRestoreRunner::listManifestsWithDiagnostics with FileEntries::skip),
// and opening a file restore point reads its file list in full
// (readFileList) and builds its tree there. Only the newest listing's
// result is shown; a listing that fails keeps the earlier list and says
// why. Server restore points go to the server restore routing. Results of
// work that ends after the page is gone are dropped (the bridge's call).
// GUI thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/catalog/manifest_info.h"
#include "ui/screens/restore/restore_destination_form.h"
#include "ui/widgets/page.h"

class QLabel;
class QWidget;

namespace corvane::ui {

class RestoreDestinationPanel;
class SelectFilesStep;
class SourceStep;
class StepIndicator;

class RestoreScreen : public Page {
  Q_OBJECT
 public:
  explicit RestoreScreen(PageContext& context, QWidget* parent = nullptr);

  void sync() override;
  void syncAreas(StateAreas areas) override;

  // 0 Source, 1 Select Files, 2 Destination, 3 restoring, 4 complete.
  int step() const { return step_; }
  bool loading() const { return loading_; }
  bool opening() const { return opening_; }
  // Cards of older restore points are still being counted.
  bool counting() const { return counting_; }
  const std::vector<ManifestInfo>& restorePoints() const { return points_; }
  std::int64_t lockedCount() const { return lockedCount_; }

  // Lists the restore points again (the refresh button).
  void loadManifests();
  // Counts, one card after another off the GUI thread, the restore points
  // shown whose heads hold no counts (manifests of older runs), from the
  // card at `next` of the listing `listing` on.
  void countOlderPoints(std::uint64_t listing, std::size_t next);
  // Opens a restore point: a server one through the routing, a file one on
  // Select Files.
  void selectManifest(const ManifestInfo& point);

  SourceStep* sourceStep() const { return source_; }
  SelectFilesStep* selectStep() const { return select_; }
  StepIndicator* stepIndicator() const { return steps_; }
  QWidget* destinationPanel() const;

 private:
  void setStep(int step);
  void showDestination();
  void closeDestination();

  int step_ = 0;
  bool loading_ = false;
  bool opening_ = false;
  bool counting_ = false;
  std::uint64_t listing_ = 0;  // the newest listing's number
  std::vector<ManifestInfo> points_;
  std::int64_t lockedCount_ = 0;
  QString gaps_;

  QLabel* setName_;
  StepIndicator* steps_;
  SourceStep* source_;
  SelectFilesStep* select_;
  RestoreDestinationPanel* destination_ = nullptr;
  // The Destination step's choices, kept while its panel comes and goes.
  RestoreDestinationChoices destinationChoices_;
  QWidget* bodyHost_;
};

}  // namespace corvane::ui
