/*
 * Draws the page as a stack of three views and picks one from scanning_, failure_ and the
 * candidates of the last good scan. scan() hands the work to the bridge, and the answer comes back
 * to applyScan or applyFailure, which update those fields and then call syncBody. syncBody chooses
 * the view, sets the switches from enabled_ and ends in syncBanner, which reads the backup sets
 * from the app state. A switch press writes enabled_ and refreshes just the banner.
 */
#include "ui/screens/ai_assets/ai_assets_screen.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <set>

#include "ui/bridge/error_text.h"
#include "ui/helpers/run_gate.h"
#include "ui/helpers/run_now_gate.h"
#include "ui/screens/ai_assets/ai_asset_tile.h"
#include "ui/screens/ai_assets/ai_assets_backup_wizard.h"
#include "ui/screens/ai_assets/ai_assets_rules.h"
#include "ui/screens/ai_assets/ai_pieces.h"
#include "ui/screens/ai_assets/ai_status_banner.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/decision_dialog.h"
#include "ui/widgets/spinner.h"
#include "ui/wizard/wizard_tile.h"

namespace corvane::ui {

namespace {

QPushButton* rescanButton(const QString& name) {
  auto* b =
      named(withIcon(pushButton(QStringLiteral("Scan again")), QStringLiteral("refresh"), 16, AppTheme::ink()), name);
  b->setAccessibleName(QStringLiteral("Scan again"));
  return b;
}

// Splits the spare height 1 to 2, so the content sits above the middle: with 300 pixels to spare,
// 100 go above it and 200 below.
QWidget* centred(QWidget* inner) {
  auto* w = new QWidget;
  auto* column = new QVBoxLayout(w);
  column->addStretch(1);
  column->addWidget(inner, 0, Qt::AlignHCenter);
  column->addStretch(2);
  return w;
}

}  // namespace

AiAssetsScreen::AiAssetsScreen(PageContext& context, AiAssetsSeams seams, QWidget* parent)
    : Page(context, QStringLiteral("aiAssets"), parent), seams_(std::move(seams)) {
  setAccessibleName(QStringLiteral("AI Assets"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  outer->addLayout(buildTitleBar());
  stack_ = new QStackedWidget;
  outer->addWidget(stack_, 1);
  stack_->addWidget(buildScanningView());
  stack_->addWidget(buildFailureView());
  stack_->addWidget(buildListView());
  // Has to come after all the builders: syncBody dereferences the buttons, labels and views they
  // create, and those pointers have no initial value.
  syncBody();
}

// The title and the rescan button.
QHBoxLayout* AiAssetsScreen::buildTitleBar() {
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(spacing::xl + 8, spacing::l, spacing::xl + 8, spacing::s);
  auto* title = named(textLabel(QStringLiteral("AI Assets"), 22, QFont::Bold), QStringLiteral("aiAssets.title"));
  bar->addWidget(title, 1);
  rescan_ = new QToolButton;
  rescan_->setObjectName(QStringLiteral("aiAssets.rescan"));
  rescan_->setIcon(QIcon(iconPixmap(QStringLiteral("refresh"), 20, AppTheme::ink())));
  rescan_->setToolTip(QStringLiteral("Scan again"));
  rescan_->setAccessibleName(QStringLiteral("Scan again"));
  rescan_->setAutoRaise(true);
  connect(rescan_, &QToolButton::clicked, this, [this] { scan(); });
  bar->addWidget(rescan_);
  return bar;
}

// While the first scan runs.
QWidget* AiAssetsScreen::buildScanningView() {
  auto* scanningInner = new QWidget;
  auto* scanningColumn = new QVBoxLayout(scanningInner);
  scanningColumn->setSpacing(spacing::m);
  scanningColumn->addWidget(new Spinner(context().bridge, aiAccent(), 36), 0, Qt::AlignHCenter);
  auto* scanningText = wizardText(QStringLiteral("Scanning for AI assets…"), 14, QFont::Normal, true);
  scanningColumn->addWidget(scanningText, 0, Qt::AlignHCenter);
  scanningView_ = centred(scanningInner);
  scanningView_->setObjectName(QStringLiteral("aiAssets.scanning"));
  scanningView_->setAccessibleName(scanningText->text());
  return scanningView_;
}

// A scan that raised.
QWidget* AiAssetsScreen::buildFailureView() {
  auto* failureInner = new QWidget;
  auto* failureColumn = new QVBoxLayout(failureInner);
  failureColumn->setSpacing(spacing::m);
  failureColumn->addWidget(iconLabel(QStringLiteral("error_outline"), 40, AppTheme::error()), 0, Qt::AlignHCenter);
  // Starts empty; syncBody fills in the reason just before it shows this view.
  failureText_ = wizardText(QString(), 14, QFont::Normal, false, true);
  failureText_->setObjectName(QStringLiteral("aiAssets.failure.text"));
  failureText_->setAlignment(Qt::AlignHCenter);
  failureText_->setFixedWidth(560);
  failureColumn->addWidget(failureText_, 0, Qt::AlignHCenter);
  failureRescan_ = rescanButton(QStringLiteral("aiAssets.failure.rescan"));
  connect(failureRescan_, &QPushButton::clicked, this, [this] { scan(); });
  failureColumn->addWidget(failureRescan_, 0, Qt::AlignHCenter);
  failureView_ = centred(failureInner);
  failureView_->setObjectName(QStringLiteral("aiAssets.failure"));
  return failureView_;
}

// The list: the status banner, the mirrors and the sections, or the empty card.
QWidget* AiAssetsScreen::buildListView() {
  const ScrollingColumn frame =
      makeScrollingColumn({}, QMargins(spacing::xl + 8, spacing::s, spacing::xl + 8, spacing::xl), 0);
  frame.area->setObjectName(QStringLiteral("aiAssets.list"));
  QVBoxLayout* column = frame.column;
  banner_ = new AiStatusBanner;
  connect(banner_, &AiStatusBanner::configure, this, [this] { openWizard(false); });
  connect(banner_, &AiStatusBanner::edit, this, [this] { openWizard(true); });
  connect(banner_, &AiStatusBanner::backupNow, this, [this] { backupNow(); });
  connect(banner_, &AiStatusBanner::remove, this, [this] { deleteSet(); });
  column->addWidget(banner_);
  // Stays empty until syncBanner adds rows for other devices' sets; it also sets the top margin,
  // so that no gap is left when there are none.
  mirrorsLayout_ = new QVBoxLayout;
  mirrorsLayout_->setContentsMargins(0, 0, 0, 0);
  mirrorsLayout_->setSpacing(spacing::s);
  column->addLayout(mirrorsLayout_);
  column->addSpacing(20);
  sections_ = new QWidget;
  sections_->setObjectName(QStringLiteral("aiAssets.sections"));
  // The constructor installs the layout on sections_, so no variable is kept. buildSections casts
  // it back to QVBoxLayout, so the type here and the cast there must agree.
  new QVBoxLayout(sections_);
  sections_->layout()->setContentsMargins(0, 0, 0, 0);
  sections_->layout()->setSpacing(0);
  column->addWidget(sections_);

  // The card and the sections share the column, and syncBody shows exactly one of the two.
  column->addWidget(buildEmptyCard());
  column->addStretch(1);
  listView_ = frame.area;
  return listView_;
}

QWidget* AiAssetsScreen::buildEmptyCard() {
  empty_ = new QFrame;
  empty_->setObjectName(QStringLiteral("aiAssets.empty"));
  empty_->setProperty("card", true);
  auto* emptyColumn = new QVBoxLayout(empty_);
  emptyColumn->setContentsMargins(spacing::xl, spacing::xl + 8, spacing::xl, spacing::xl + 8);
  emptyColumn->setSpacing(spacing::s);
  emptyColumn->addWidget(iconLabel(QStringLiteral("search_off"), 44, AppTheme::muted()), 0, Qt::AlignHCenter);
  auto* emptyTitle = wizardText(QStringLiteral("No AI assets detected on this machine"), 16, QFont::DemiBold);
  emptyColumn->addWidget(emptyTitle, 0, Qt::AlignHCenter);
  auto* emptyLine = wizardText(QStringLiteral("We looked for Claude Code, Cursor, Codeium, Codex, VS Code, HuggingFace, "
                                              "Ollama, LM Studio, MLflow and W&B."),
                               13, QFont::Normal, true, true);
  emptyLine->setAlignment(Qt::AlignHCenter);
  emptyColumn->addWidget(emptyLine);
  emptyRescan_ = rescanButton(QStringLiteral("aiAssets.empty.rescan"));
  connect(emptyRescan_, &QPushButton::clicked, this, [this] { scan(); });
  emptyColumn->addSpacing(spacing::s);
  emptyColumn->addWidget(emptyRescan_, 0, Qt::AlignHCenter);
  empty_->setAccessibleName(emptyTitle->text());
  return empty_;
}

AiAssetsBackupWizard* AiAssetsScreen::wizard() const { return wizard_.data(); }

// Runs on every show of the page, but firstScanStarted_ lets just the first one start a scan.
// scan() sets the flag too, so a scan requested before the page is shown makes this one
// unnecessary.
void AiAssetsScreen::showEvent(QShowEvent* event) {
  Page::showEvent(event);
  if (firstScanStarted_) return;
  firstScanStarted_ = true;
  // After the first frame: the page paints its scanning state first.
  QPointer<AiAssetsScreen> self(this);
  context().bridge.loop().post([self] {
    // The page may be deleted before the loop reaches this task; the QPointer is null by then and
    // nothing runs.
    if (self) self->scan();
  });
}

void AiAssetsScreen::scan() {
  firstScanStarted_ = true;
  // Tests scanInFlight_ and not scanning_, because scanning_ is already true at construction to
  // show the scanning view; testing it here would turn the very first scan away.
  if (scanInFlight_) return;  // one at a time
  scanInFlight_ = true;
  scanning_ = true;
  syncBody();
  // Copied out of the page so that the work on the executor touches no member: the page may be
  // deleted while the scan is still running.
  auto work = seams_.scan;
  // Carries the result from the executor to the answer. Both lambdas share it, so it lives as long
  // as either of them.
  auto found = std::make_shared<std::vector<AiAssetCandidate>>();
  // An empty scan function counts as a scan that found nothing, not as a failure.
  context().bridge.call([work, found] { *found = work ? work() : std::vector<AiAssetCandidate>{}; }, this,
                        [this, found](std::exception_ptr error) {
                          if (error) return applyFailure(errorText(error));
                          applyScan(std::move(*found));
                        });
}

void AiAssetsScreen::applyScan(std::vector<AiAssetCandidate> found) {
  candidates_ = std::move(found);
  // Goes before syncBody, which sets each switch from enabled_. Choices the user already made
  // survive the merge, and newly detected candidates come in switched on.
  mergeScan(enabled_, candidates_);
  // Without this, a good scan after a failed one would still match the failure branch of syncBody.
  failure_.reset();
  scanning_ = false;
  scanInFlight_ = false;
  buildSections();
  syncBody();
}

// Leaves candidates_, enabled_ and the tiles as the last good scan left them, so a failed rescan
// loses no choices; the failure view merely covers the list.
void AiAssetsScreen::applyFailure(const QString& why) {
  std::fprintf(stderr, "AiAssetsScreen: scan failed: %s\n", why.toUtf8().constData());
  failure_ = QStringLiteral("Scan failed: ") + why;
  scanning_ = false;
  scanInFlight_ = false;
  syncBody();
}

// Rebuilds captions and tiles from candidates_. The new switches do not get their values here, so
// syncBody has to follow, as it does in applyScan.
void AiAssetsScreen::buildSections() {
  auto* layout = static_cast<QVBoxLayout*>(sections_->layout());
  // takeAt gives up ownership of the item but does not delete its widget, so both are deleted.
  // Spacing items have no widget, hence the null check.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) delete w;
    delete item;
  }
  // The pointers dangle once the loop above has deleted the tiles, so they are dropped before
  // anything can walk the list.
  tiles_.clear();
  for (const AiAssetGroup& group : groupByType(candidates_, false)) {
    auto* caption = wizardText(aiAssetTypeLabel(group.assetType).toUpper(), 11, QFont::Bold, true);
    caption->setObjectName(QStringLiteral("aiAssets.group.") + QString::fromStdString(group.assetType));
    QFont f = caption->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    caption->setFont(f);
    layout->addWidget(caption);
    layout->addSpacing(spacing::s);
    // The members point into candidates_, which must therefore stay unchanged for the length of
    // this loop.
    for (const AiAssetCandidate* c : group.members) {
      auto* tile = new AiAssetTile(*c);
      // Copied for the lambda: c points into candidates_, which the next scan replaces.
      const std::string id = c->id;
      connect(tile, &AiAssetTile::toggled, this, [this, id](bool on) {
        enabled_[id] = on;
        syncBanner();
      });
      tiles_.push_back(tile);
      layout->addWidget(tile);
      layout->addSpacing(spacing::s);
    }
    layout->addSpacing(spacing::m);
  }
}

// The view, the sections and the switches depend on the page's own fields, so a state change needs
// just the banner and the mirror rows redrawn.
void AiAssetsScreen::sync() { syncBanner(); }

void AiAssetsScreen::syncBody() {
  const bool anyDetected =
      std::any_of(candidates_.begin(), candidates_.end(), [](const AiAssetCandidate& c) { return c.detected; });
  // Holds while there is nothing to show yet. A rescan over ten known candidates fails this test
  // and the next one, so the list stays up while it runs.
  if (scanning_ && candidates_.empty() && !failure_) {
    stack_->setCurrentWidget(scanningView_);
  } else if (failure_ && !scanning_) {
    failureText_->setText(*failure_);
    stack_->setCurrentWidget(failureView_);
  } else {
    stack_->setCurrentWidget(listView_);
  }
  // Tiles exist for undetected candidates as well, so the test is detection and not an empty list:
  // ten candidates with none detected still give the empty card.
  sections_->setVisible(anyDetected);
  empty_->setVisible(!anyDetected);
  rescan_->setEnabled(!scanning_);
  emptyRescan_->setEnabled(!scanning_);
  failureRescan_->setEnabled(!scanning_);
  for (AiAssetTile* tile : tiles_) {
    const auto it = enabled_.find(tile->candidateId());
    // An id without an entry in enabled_ counts as off.
    tile->setOn(it != enabled_.end() && it->second);
  }
  syncBanner();
}

void AiAssetsScreen::syncBanner() {
  const std::vector<BackupSet>& sets = state().backupSets();
  if (const BackupSet* own = ownAiBackupSet(sets)) {
    banner_->showConfigured(*own);
  } else {
    // A candidate counts when it is both detected and switched on; an entry left on for something
    // no longer found does not.
    const bool anySelected = std::any_of(candidates_.begin(), candidates_.end(), [this](const AiAssetCandidate& c) {
      const auto it = enabled_.find(c.id);
      return c.detected && it != enabled_.end() && it->second;
    });
    banner_->showUnconfigured(anySelected);
  }
  const std::vector<const BackupSet*> mirrored = mirroredAiBackupSets(sets);
  // Rows are added but not removed. If three mirrored sets shrink to one, the loop below hides the
  // second and third rows, and they are reused when the number grows again.
  while (mirrors_.size() < mirrored.size()) {
    auto* row = new AiMirrorRow;
    mirrorsLayout_->addWidget(row);
    mirrors_.push_back(row);
  }
  for (std::size_t i = 0; i < mirrors_.size(); ++i) {
    mirrors_[i]->setVisible(i < mirrored.size());
    // There may be more rows than sets, so the index is checked before mirrored is read.
    if (i < mirrored.size()) mirrors_[i]->present(*mirrored[i]);
  }
  mirrorsLayout_->setContentsMargins(0, mirrored.empty() ? 0 : spacing::s, 0, 0);
}

void AiAssetsScreen::openWizard(bool editing) {
  std::optional<BackupSet> existing;
  if (editing) {
    const BackupSet* own = ownAiBackupSet(state().backupSets());
    // The set can disappear between the drawing of the Edit button and the press; then there is
    // nothing to edit.
    if (!own) return;
    existing = *own;
  }
  std::set<std::string> ids;
  for (const auto& [id, on] : enabled_)
    if (on) ids.insert(id);
  auto* wizard = new AiAssetsBackupWizard(context(), candidates_, ids, existing, seams_);
  wizard_ = wizard;
  QPointer<AiAssetsScreen> self(this);
  showWizard(context().presenter, wizard, [self, editing](bool saved) {
    if (!self || !saved) return;
    // Looked up again after the save, so the message describes the schedule and destinations as
    // stored, not the copy taken when the wizard opened.
    const BackupSet* set = ownAiBackupSet(self->state().backupSets());
    if (!set) return;
    self->context().presenter.showMessage(
        QStringLiteral("AI backup set %1 · runs %2 to %3")
            .arg(editing ? QStringLiteral("updated") : QStringLiteral("created"), aiScheduleSummary(*set),
                 aiDestinationSummary(*set)),
        MessageKind::success);
  });
}

void AiAssetsScreen::backupNow() {
  const BackupSet* own = ownAiBackupSet(state().backupSets());
  if (!own) return;
  // The road of every tab's Run Now: another device's set, a set running
  // here, the key gate and the first-encryption prompt, then the run.
  runSetNow(context(), this, *own, seams_.gate ? seams_.gate : RunNowGate(gateRunNow), QStringLiteral("Failed: "));
}

void AiAssetsScreen::deleteSet() {
  const BackupSet* own = ownAiBackupSet(state().backupSets());
  if (!own) return;
  // Copied because the answer comes later, when the list that own points into may have changed.
  const std::string id = own->id();
  auto* dialog = new DecisionDialog(QStringLiteral("aiAssets.deleteDialog"), QStringLiteral("Delete AI backup set?"));
  dialog->addText(QStringLiteral("This removes the schedule and the configuration. Already-uploaded backups in your "
                                 "destinations are NOT deleted."));
  dialog->addButton(QStringLiteral("Cancel"), 0);
  dialog->addButton(QStringLiteral("Delete"), 1, QStringLiteral("danger"));
  QPointer<AiAssetsScreen> self(this);
  context().presenter.ask(dialog, [self, id](int choice) {
    // Delete carries the value 1; any other choice leaves the set alone.
    if (!self || choice != 1) return;
    auto done = [self, id](std::exception_ptr error) {
      if (!self) return;
      bool listed = false;
      // Success is judged by whether the id is still in the state, not by the exception: a refusal
      // can arrive without one.
      for (const BackupSet& s : self->state().backupSets()) listed = listed || s.id() == id;
      if (!listed) {
        self->context().presenter.showMessage(QStringLiteral("AI backup set deleted"), MessageKind::success,
                                              std::chrono::seconds(4));
        return;
      }
      // The backend refused (the state keeps the set) or the database write failed.
      QString text = QStringLiteral("Could not delete the AI backup set; it is kept");
      if (error) text += QStringLiteral(": ") + errorText(error);
      self->context().presenter.showMessage(text, MessageKind::error);
    };
    try {
      self->state().removeBackupSet(id, done);
    } catch (...) {
      done(std::current_exception());
    }
  });
}

}  // namespace corvane::ui
