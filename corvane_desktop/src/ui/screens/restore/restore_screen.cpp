/*
 * Runs the Restore wizard: it lists restore points, opens the chosen one and moves between the
 * source step, the file selection and a destination panel built on demand. Slow reads go through
 * bridge.call as two lambdas, the first working on captured values and a shared result, the second
 * bringing that result into the page's fields. loadManifests numbers each listing, and the
 * callbacks of listing and counting check that number before they touch points_. After a listing,
 * countOlderPoints fills in missing counts card by card, while setStep decides which step is
 * visible.
 */
#include "ui/screens/restore/restore_screen.h"

#include <QtCore/QDebug>

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <memory>

#include "services/keys/encryption_key_service.h"
#include "services/restore/real_restore_runner.h"
#include "services/restore/unreadable_destinations.h"
#include "ui/bridge/error_text.h"
#include "ui/screens/restore/restore_point_rules.h"
#include "ui/screens/restore/restore_texts.h"
#include "ui/screens/restore/select_files_step.h"
#include "ui/screens/restore/server_restore_routing.h"
#include "ui/screens/restore/source_step.h"
#include "ui/screens/restore/step_indicator.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/encryption_seams.h"

#include "ui/screens/restore/restore_destination_panel.h"
#include "ui/theme/builders.h"

namespace corvane::ui {

RestoreScreen::RestoreScreen(PageContext& context, QWidget* parent)
    : Page(context, QStringLiteral("screen.restore"), parent) {
  setAccessibleName(QStringLiteral("Restore"));
  const QMargins margins{spacing::xl, spacing::l, spacing::xl, spacing::xl};
  auto* layout = addScrollingColumn(QStringLiteral("restore"), margins, spacing::l).column;

  // 1. Header: title and subtitle, and the set's name on Select Files.
  auto* header = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(spacing::xs);
  auto* title = named(textLabel(QStringLiteral("Restore"), 24, QFont::Bold), QStringLiteral("restore.title"));
  titles->addWidget(title);
  auto* subtitle = new QLabel(QStringLiteral("Recover files from your backups"));
  subtitle->setObjectName(QStringLiteral("restore.subtitle"));
  subtitle->setTextFormat(Qt::PlainText);
  subtitle->setProperty("muted", true);
  titles->addWidget(subtitle);
  header->addLayout(titles);
  setName_ = named(textLabel(QString(), 24, QFont::Bold), QStringLiteral("restore.setName"));
  setName_->setAlignment(Qt::AlignCenter);
  header->addWidget(setName_, 1);
  layout->addLayout(header);

  // 2. Step indicator; 3. the body.
  steps_ = new StepIndicator;
  layout->addWidget(steps_);
  bodyHost_ = new QWidget;
  auto* body = new QVBoxLayout(bodyHost_);
  body->setContentsMargins(0, 0, 0, 0);
  source_ = new SourceStep(context);
  connect(source_, &SourceStep::refreshRequested, this, &RestoreScreen::loadManifests);
  connect(source_, &SourceStep::openRequested, this, [this](std::size_t index) {
    // The index refers to points_ as it was when the cards were made, so it is checked against the
    // present size before use.
    if (index < points_.size()) selectManifest(points_[index]);
  });
  body->addWidget(source_);
  select_ = new SelectFilesStep;
  connect(select_, &SelectFilesStep::backRequested, this, [this] { setStep(0); });
  connect(select_, &SelectFilesStep::continueRequested, this, &RestoreScreen::showDestination);
  connect(select_, &SelectFilesStep::pointChosen, this,
          [this](const ManifestInfo& point) { selectManifest(point); });
  body->addWidget(select_);
  layout->addWidget(bodyHost_);

  // This settles which step is visible before the page first shows; the listing then starts at
  // once, without waiting for the refresh button.
  setStep(0);
  loadManifests();
}

// Only the running state is passed on. A state change does not list the restore points again,
// since that would read every destination.
void RestoreScreen::sync() { source_->syncRunning(); }

void RestoreScreen::syncAreas(StateAreas areas) {
  if (areas.has(StateArea::restores)) source_->syncRunning();
}

void RestoreScreen::setStep(int step) {
  step_ = step;
  steps_->setStep(step);
  source_->setVisible(step == 0);
  select_->setVisible(step == 1);
  // Steps 2, 3 and 4 all belong to the one destination panel, so it stays visible from choosing
  // the destination to the end of the restore.
  if (destination_) destination_->setVisible(step >= 2);
  const ManifestInfo* point = select_->restorePoint();
  // The set's name needs an open point, so select_ must have been given its point before
  // setStep(1) is called.
  const bool named = step == 1 && point;
  setName_->setText(named ? restorePointSetName(*point) : QString());
  setName_->setVisible(named);
}

void RestoreScreen::loadManifests() {
  // Raising the number makes the callbacks of earlier listings, and of the counting that follows
  // them, return without effect.
  const std::uint64_t listing = ++listing_;
  loading_ = true;
  source_->showLoading();
  const AppState& appState = state();
  const std::string userId = appState.settings().storagePrefixId();
  const std::vector<BackupSet> sets = appState.backupSets();
  RealRestoreRunner::Options options;
  if (context().encryption) options.keys = context().encryption->keys;
  // The worker writes into this shared object and the callback reads it afterwards, so neither
  // needs the page's fields while the listing runs.
  auto result = std::make_shared<ManifestListResult>();
  const EncryptionSeams services = encryptionSeamsOf(context());
  context().bridge.call(
      [userId, sets, options, result, services] {
        RealRestoreRunner runner(userId, sets, options);
        *result = runner.listManifestsWithDiagnostics(FileEntries::skip);
        // A key setup to import is offered only to a machine with none.
        if (result->lockedImportFields && services.keyService().isConfigured()) result->lockedImportFields.reset();
      },
      this,
      [this, listing, result](std::exception_ptr error) {
        // An older listing that ends after a newer one started changes nothing.
        if (listing != listing_) return;
        loading_ = false;
        if (error) {
          source_->showPoints(points_, lockedCount_, gaps_);
          // The new number has already stopped the counting of the earlier list, so the counting
          // starts over for the points kept.
          countOlderPoints(listing, 0);
          context().presenter.showMessage(QStringLiteral("Failed to load backups: ") + errorText(error),
                                          MessageKind::error);
          return;
        }
        points_ = std::move(result->manifests);
        lockedCount_ = result->lockedCount;
        gaps_ = listingGapsText(result->parseErrorCount, unreadableDestinationsMessage(*result),
                                static_cast<std::int64_t>(result->earlierKeyManifests.size()),
                                static_cast<std::int64_t>(result->otherDeviceKeyManifests.size()),
                                shortDestinationsMessage(*result));
        source_->showPoints(points_, lockedCount_, gaps_, std::move(result->lockedImportFields));
        countOlderPoints(listing, 0);
      });
}

// Handles one card per call and goes on from its own callback, so one file list at a time is read.
// If the cards show points 4, 0 and 7 and only point 0 lacks counts, `next` moves from 0 to 1,
// point 0 is read, and the following call starts at 2 and finds nothing left.
void RestoreScreen::countOlderPoints(std::uint64_t listing, std::size_t next) {
  const std::vector<std::size_t>& shown = source_->cardIndexes();
  // A card whose point this machine cannot reach keeps its date alone.
  while (next < shown.size() &&
         (points_[shown[next]].countsKnown() || isCrossDeviceUnreachable(points_[shown[next]])))
    ++next;
  // False once no card is left to count, which also covers an empty list.
  counting_ = next < shown.size();
  if (!counting_) return;
  const std::size_t index = shown[next];
  const AppState& appState = state();
  const std::string userId = appState.settings().storagePrefixId();
  RealRestoreRunner::Options options;
  if (context().encryption) options.keys = context().encryption->keys;
  struct Counted {
    ManifestInfo point;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
  };
  // The worker reads into a copy of the point, so a new listing may replace points_ meanwhile.
  // Only the two counts go back to the page; the full file list goes away with the copy.
  auto counted = std::make_shared<Counted>(Counted{points_[index]});
  context().bridge.call(
      [userId, sets = appState.backupSets(), options, counted] {
        RealRestoreRunner runner(userId, sets, options);
        runner.readFileList(counted->point);
        counted->files = counted->point.fileCount();
        counted->bytes = counted->point.totalBytes();
      },
      this,
      [this, listing, next, index, counted](std::exception_ptr error) {
        if (listing != listing_) return;  // a newer listing counts its own (counting_ is its)
        if (error) {
          // The card keeps its date alone; opening the point says what is wrong.
          qWarning().noquote() << "RestoreScreen: counting" << QString::fromStdString(counted->point.key)
                               << "failed:" << errorText(error);
        } else {
          // The listing number still matches here, so points_ is the same vector and `index` still
          // names the same point.
          points_[index].setCounts(counted->files, counted->bytes);
          source_->showCounts(index, points_[index]);
        }
        // A card that failed is passed over as well, so one unreadable manifest does not keep the
        // later cards from being counted.
        countOlderPoints(listing, next + 1);
      });
}

void RestoreScreen::selectManifest(const ManifestInfo& point) {
  // Server points leave here before opening_ is set, so the wizard keeps its step and stays
  // enabled.
  if (isServerRestoreType(point.type)) {
    openServerRestorePage(context(), point);
    return;
  }
  // One opening runs at a time, and a further request is dropped, not queued. Both steps are
  // disabled until the callback, which enables them again on failure too.
  if (opening_) return;
  opening_ = true;
  source_->setEnabled(false);
  select_->setEnabled(false);
  const AppState& appState = state();
  const std::string userId = appState.settings().storagePrefixId();
  const std::vector<BackupSet> sets = appState.backupSets();
  RealRestoreRunner::Options options;
  if (context().encryption) options.keys = context().encryption->keys;
  struct Opened {
    std::optional<ManifestInfo> point;
    std::optional<FileTreeNode> root;
  };
  auto opened = std::make_shared<Opened>();
  // The point is copied before the call because `point` may refer into points_, which a listing
  // can replace while the file list is being read.
  opened->point = point;
  context().bridge.call(
      [userId, sets, options, opened] {
        RealRestoreRunner runner(userId, sets, options);
        runner.readFileList(*opened->point);
        opened->root = RealRestoreRunner::buildTree(*opened->point);
      },
      this,
      [this, opened](std::exception_ptr error) {
        opening_ = false;
        source_->setEnabled(true);
        select_->setEnabled(true);
        if (error) {
          context().presenter.showMessage(errorText(error), MessageKind::error);
          return;
        }
        // Both optionals are filled here, as a failed read or tree build has returned above. The
        // point must be opened before setStep(1), which takes the heading's name from it.
        select_->open(std::move(*opened->point), std::move(*opened->root), points_);
        setStep(1);
      });
}

void RestoreScreen::showDestination() {
  // Closing an earlier panel first saves its choices into destinationChoices_, which the new panel
  // is then built from.
  closeDestination();
  auto* panel = new RestoreDestinationPanel(context(), select_->request(), destinationChoices_, bodyHost_);
  destination_ = panel;
  bodyHost_->layout()->addWidget(panel);
  // Back returns to the files with the selection kept, whereas Done below also clears it and
  // starts again at the source step.
  connect(panel, &RestoreDestinationPanel::backRequested, this, [this] {
    closeDestination();
    setStep(1);
  });
  connect(panel, &RestoreDestinationPanel::doneRequested, this, [this] {
    closeDestination();
    select_->clear();
    setStep(0);
  });
  connect(panel, &RestoreDestinationPanel::stepChanged, this, [this](int step) { setStep(step); });
  // destination_ is already set at this point, so setStep can show the panel while it hides the
  // other steps.
  setStep(2);
}

QWidget* RestoreScreen::destinationPanel() const { return destination_; }

void RestoreScreen::closeDestination() {
  if (!destination_) return;
  // The page keeps what the user chose for the next time the step shows.
  destinationChoices_ = destination_->form()->choices();
  destination_->hide();
  // This can run inside a signal of the panel itself, so the panel is deleted later from the event
  // loop and not under its own running code. It is hidden first because it lives on until then.
  destination_->deleteLater();
  destination_ = nullptr;
}

}  // namespace corvane::ui
