#pragma once
// AiAssetsScreen: the AI Assets tab of the Backup page. It scans this
// machine for AI working data (agent transcripts, model caches, experiment
// runs) once after its first frame and on "Scan again", always on the
// bridge's executor, and lists every candidate grouped by type with a
// switch per detected one. Above the list the status banner manages this
// device's AI backup set (a file set marked "ai_assets"): Configure and
// Edit open AiAssetsBackupWizard, Backup Now runs it through the
// encryption gate and AppState::runBackup, Delete asks and then calls
// AppState::removeBackupSet. AI sets that other devices own are listed
// read-only.
//
// Body: "Scanning for AI assets…" while the first scan runs; "Scan failed:
// <error>" with Scan again when a scan raised; else the banner, the mirror
// rows and the sections, or the empty state when nothing was detected.
// The banner and mirror rows follow the state on every change; the
// sections are built once per scan result and their switches set in place.
// A switch's value lives in the page only (lost with it). Every answer
// (scan, wizard, run start, removal) is dropped once the page is gone.
// Objects "aiAssets", "aiAssets.rescan", "aiAssets.scanning",
// "aiAssets.failure" (".text", ".rescan"), "aiAssets.list",
// "aiAssets.sections", "aiAssets.group.<type>", "aiAssets.empty"
// (".rescan"). GUI thread.
#include <QtCore/QPointer>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/screens/ai_assets/ai_assets_seams.h"
#include "ui/widgets/page.h"

class QHBoxLayout;
class QLabel;
class QStackedWidget;
class QToolButton;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

class AiAssetTile;
class AiAssetsBackupWizard;
class AiMirrorRow;
class AiStatusBanner;

class AiAssetsScreen : public Page {
  Q_OBJECT
 public:
  explicit AiAssetsScreen(PageContext& context, AiAssetsSeams seams = machineAiAssetsSeams(),
                          QWidget* parent = nullptr);

  void sync() override;

  bool scanning() const { return scanning_; }
  const std::vector<AiAssetCandidate>& candidates() const { return candidates_; }
  const std::map<std::string, bool>& enabled() const { return enabled_; }
  // The wizard opened last by Configure or Edit while it is open.
  AiAssetsBackupWizard* wizard() const;

  // Starts a scan (the title bar's and the empty state's "Scan again").
  void scan();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QHBoxLayout* buildTitleBar();
  QWidget* buildScanningView();
  QWidget* buildFailureView();
  QWidget* buildListView();
  QWidget* buildEmptyCard();
  void applyScan(std::vector<AiAssetCandidate> found);
  void applyFailure(const QString& why);
  void buildSections();
  void syncBody();
  void syncBanner();
  void openWizard(bool editing);
  void backupNow();
  void deleteSet();

  AiAssetsSeams seams_;
  bool scanning_ = true;
  bool firstScanStarted_ = false;
  bool scanInFlight_ = false;
  std::vector<AiAssetCandidate> candidates_;
  std::map<std::string, bool> enabled_;
  std::optional<QString> failure_;

  QToolButton* rescan_;
  QStackedWidget* stack_;
  QWidget* scanningView_;
  QWidget* failureView_;
  QLabel* failureText_;
  QPushButton* failureRescan_;
  QWidget* listView_;
  AiStatusBanner* banner_;
  QVBoxLayout* mirrorsLayout_;
  std::vector<AiMirrorRow*> mirrors_;
  QWidget* sections_;
  std::vector<AiAssetTile*> tiles_;
  QWidget* empty_;
  QPushButton* emptyRescan_;
  QPointer<AiAssetsBackupWizard> wizard_;
};

}  // namespace corvane::ui
