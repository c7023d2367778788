/*
 * Builds the Files page as one scrolling column and keeps it in step with the application state.
 * State changes come in through syncAreas, which redraws the job cards, the set cards and the
 * header; the set cards are built by fillSetCards, called back from the ScrollFiller for the rows
 * near the view. Cards are kept by id in jobCards_ and setCards_ and reused between passes. User
 * actions come back as a set id, and each handler looks the set up anew before it stores a change
 * or starts a flow.
 */
#include "ui/screens/backup/backup_screen.h"

#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "ui/helpers/delete_set_flow.h"
#include "ui/helpers/run_now_gate.h"
#include "ui/helpers/take_over_set_flow.h"
#include "ui/platform/log_opener.h"
#include "ui/screens/backup/backup_set_card.h"
#include "ui/screens/backup/job_progress_card.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/confirm_stop.h"
#include "ui/widgets/scroll_filler.h"

namespace corvane::ui {

namespace {

// Set cards built before the first paint (more than a window shows), and
// the height a card is taken to have until one is laid out.
constexpr std::size_t kFirstSetCards = 5;
constexpr int kSetCardEstimate = 200;

// Returns the card without a parent; the layout it is added to takes it over. The button comes
// back through `create` so that the constructor can connect it.
QWidget* emptyCard(QPushButton*& create) {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("backup.empty"));
  card->setProperty("card", true);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(spacing::xl, spacing::xl + 8, spacing::xl, spacing::xl + 8);
  column->setSpacing(spacing::s);
  column->addWidget(iconLabel(QStringLiteral("backup"), 48, AppTheme::brand()), 0, Qt::AlignHCenter);
  auto* title = textLabel(QStringLiteral("No Backup Sets"), 18, QFont::Bold);
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* text = new QLabel(QStringLiteral("Create a backup set to start protecting your files."));
  text->setTextFormat(Qt::PlainText);
  text->setProperty("muted", true);
  column->addWidget(text, 0, Qt::AlignHCenter);
  create = named(withIcon(pushButton(QStringLiteral("Create First Backup Set"), QStringLiteral("filled")),
                          QStringLiteral("add"), 18, Qt::white),
                 QStringLiteral("backup.createFirst"));
  column->addSpacing(spacing::s);
  column->addWidget(create, 0, Qt::AlignHCenter);
  card->setAccessibleName(title->text());
  return card;
}

}  // namespace

// With default seams the clock, the run gate and the log opener fall back to the real ones where
// they are used.
BackupScreen::BackupScreen(PageContext& context, QWidget* parent) : BackupScreen(context, BackupScreenSeams{}, parent) {}

BackupScreen::BackupScreen(PageContext& context, BackupScreenSeams seams, QWidget* parent)
    : Page(context, QStringLiteral("screen.backupFiles"), parent),
      seams_(std::move(seams)) {
  setAccessibleName(QStringLiteral("Files"));
  const ScrollingColumn frame = addScrollingColumn(QStringLiteral("backup"), spacing::page, spacing::m);
  auto* layout = frame.column;

  auto* header = new QHBoxLayout;
  auto* title = named(textLabel(QStringLiteral("Backup"), 24, QFont::Bold), QStringLiteral("backup.title"));
  header->addWidget(title, 1);
  headerButton_ = named(pushButton(QString(), QStringLiteral("filled")), QStringLiteral("backup.newSet"));
  // One button has two roles. The click asks for the editor's state at that moment, the same state
  // syncHeader draws from, so label and action agree. The first branch uses editor_ directly and
  // so relies on editorOpen() being false until an editor exists.
  connect(headerButton_, &QPushButton::clicked, this, [this] {
    if (editorOpen()) {
      editor_->cancel();
    } else {
      editor()->openNew();
    }
  });
  header->addWidget(headerButton_);
  layout->addLayout(header);

  auto* jobs = new QWidget;
  jobs->setObjectName(QStringLiteral("backup.jobs"));
  jobsLayout_ = new QVBoxLayout(jobs);
  jobsLayout_->setContentsMargins(0, 0, 0, 0);
  jobsLayout_->setSpacing(spacing::m);
  layout->addWidget(jobs);

  // The editor's place: editor() inserts it before the empty card.
  column_ = layout;

  QPushButton* create = nullptr;
  emptyCard_ = emptyCard(create);
  connect(create, &QPushButton::clicked, this, [this] { editor()->openNew(); });
  layout->addWidget(emptyCard_);

  auto* sets = new QWidget;
  sets->setObjectName(QStringLiteral("backup.sets"));
  sets->setAccessibleName(QStringLiteral("Backup sets"));
  setsLayout_ = new QVBoxLayout(sets);
  setsLayout_->setContentsMargins(0, 0, 0, 0);
  setsLayout_->setSpacing(spacing::m);
  layout->addWidget(sets);
  // Only the cards near the view exist; the filler's spacers stand for the
  // others, so the scroll bar spans every set.
  filler_ = new ScrollFiller(*frame.area, *sets, *setsLayout_, context.bridge.loop(), kFirstSetCards,
                             kSetCardEstimate, [this](std::size_t first, std::size_t last) {
                               fillSetCards(first, last);
                             });
  // Comes last because it uses the header button, the jobs layout, the empty card and the filler
  // made above.
  sync();
}

// The clock for pauses, elapsed times and new pause ends; a test can replace it through the
// editor's seams.
QDateTime BackupScreen::now() const {
  return seams_.editor.now ? seams_.editor.now() : QDateTime::currentDateTime();
}

// Creates the editor on first use. Call this to open it; code that must not create one, such as
// setSeams, tests editor_ instead.
BackupSetEditor* BackupScreen::editor() {
  if (editor_) return editor_;
  // A hidden widget takes no room in the column: the page looks the same
  // before and after the editor exists.
  editor_ = new BackupSetEditor(context(), seams_.editor);
  // Opening or closing changes the header button's role and whether the empty card may show, and
  // the latter is decided in syncSets.
  connect(editor_, &BackupSetEditor::openChanged, this, [this] {
    syncHeader();
    syncSets();
  });
  // The place is found from the empty card at this moment, so it holds whatever else the column
  // contains.
  column_->insertWidget(column_->indexOf(emptyCard_), editor_);
  return editor_;
}

// An editor that already exists is handed the new seams; one created later takes them from seams_.
void BackupScreen::setSeams(BackupScreenSeams seams) {
  seams_ = std::move(seams);
  if (editor_) editor_->setSeams(seams_.editor);
  // A new clock can change which sets count as paused, so everything is drawn again.
  sync();
}

void BackupScreen::sync() { syncAreas(StateAreas::all()); }

void BackupScreen::syncAreas(StateAreas areas) {
  // Progress alone redraws the job cards but not the set cards, which show no counters; a change
  // of jobs redraws both, since a set's buttons depend on whether it runs.
  if (areas.any(StateArea::jobs | StateArea::progress)) syncJobs();
  // The account's devices name the owners of other devices' sets.
  if (areas.any(StateArea::sets | StateArea::jobs | StateArea::session | StateArea::devices)) syncSets();
  // The header follows the editor and not a state area, so it is refreshed whatever changed.
  syncHeader();
}

void BackupScreen::syncHeader() {
  const bool open = editorOpen();
  headerButton_->setText(open ? QStringLiteral("Cancel") : QStringLiteral("New Backup Set"));
  headerButton_->setIcon(QIcon(iconPixmap(open ? QStringLiteral("close") : QStringLiteral("add"), 18, Qt::white)));
  headerButton_->setAccessibleName(headerButton_->text());
}

// Cards move from jobCards_ to `kept` as their runs are met, and what is left belongs to ended
// runs. With cards A and B shown and runs B and C active, B is reused, C is created and A is
// deleted.
void BackupScreen::syncJobs() {
  const AppState& s = state();
  const std::vector<BackupJob> jobs = s.activeJobs();
  const std::map<std::string, RunnerProgress> progress = s.activeProgress();
  std::map<std::string, JobProgressCard*> kept;
  int index = 0;
  // The card of a run, reused when it is already shown, at the next place.
  auto placeCard = [&](const std::string& jobId) {
    JobProgressCard* card = nullptr;
    auto it = jobCards_.find(jobId);
    if (it != jobCards_.end()) {
      card = it->second;
      // Taken out of the old map so that the clean-up loop below does not delete a card still in
      // use.
      jobCards_.erase(it);
    } else {
      card = new JobProgressCard(context().bridge, jobId);
    }
    // Places before `index` are already settled, so a card that moves comes from further down. A
    // card in its right place is left alone to spare the layout work.
    if (jobsLayout_->indexOf(card) != index) jobsLayout_->insertWidget(index, card);
    ++index;
    kept[jobId] = card;
    return card;
  };
  for (const BackupJob& job : jobs) {
    auto p = progress.find(job.id());
    // A run without a progress entry has not reported yet and gets the pending form.
    placeCard(job.id())->setView(p == progress.end() ? pendingJobView(job) : progressJobView(job, p->second));
  }
  // Runs of other processes, from the rows they write.
  const QDateTime at = now();
  for (const BackupJob& row : s.externalRunningJobs()) placeCard(row.id())->setView(externalJobView(row, at));
  for (auto& [id, card] : jobCards_) delete card;  // runs that ended
  jobCards_ = std::move(kept);
}

void BackupScreen::syncSets() {
  // The sets changed: every card in the window is drawn again.
  refreshShown_ = true;
  // The redraw relies on setCount calling fillSetCards while refreshShown_ is up. Fills that come
  // later from scrolling find it down and draw new cards only.
  filler_->setCount(state().backupSets().size());
  refreshShown_ = false;
  // While the editor is open the invitation to create a first set would be redundant, so it is
  // hidden even with no sets.
  emptyCard_->setVisible(state().backupSets().empty() && !editorOpen());
  // The card changes when a pause runs out, before the scheduler's pass
  // re-enables the set: redraw then.
  const QDateTime at = now();
  // Stays invalid when no set is paused, which the code below takes as no timer needed.
  QDateTime nextPauseEnd;
  for (const BackupSet& set : state().backupSets()) {
    if (!isPaused(set, at)) continue;
    // isPaused was true just above, so the set has a pause end to read.
    const QDateTime end = localDateTimeOf(*set.pausedUntil());
    // One timer serves all sets: it waits for the earliest end, and the redraw it causes finds the
    // next one.
    if (!nextPauseEnd.isValid() || end < nextPauseEnd) nextPauseEnd = end;
  }
  // This runs on many state changes, so a timer already set for the same moment is left running.
  if (nextPauseEnd != pauseEndAt_) {
    pauseEnd_.cancel();
    pauseEndAt_ = nextPauseEnd;
    if (nextPauseEnd.isValid()) {
      // The extra millisecond puts the redraw past the end, because a set is paused while its end
      // lies after now. With 60 seconds left the wait is 60001 ms.
      const auto wait = std::chrono::milliseconds(std::max<qint64>(0, at.msecsTo(nextPauseEnd)) + 1);
      pauseEnd_ = context().bridge.runAfter(wait, this, [this] {
        // Forgotten before the redraw: should the timer fire early and the same end still be
        // ahead, the comparison in syncSets would otherwise find it unchanged and set no new
        // timer.
        pauseEndAt_ = QDateTime();
        syncSets();
      });
    }
  }
}

// Builds or reuses the cards for the indexes from `first` up to but not including `last`, and
// deletes those outside that window.
void BackupScreen::fillSetCards(std::size_t first, std::size_t last) {
  const AppState& s = state();
  const QDateTime at = now();
  const std::vector<BackupSet>& sets = s.backupSets();
  last = std::min(last, sets.size());
  // Clamped after `last`, so that `last - first` cannot wrap below zero. With 3 sets and a range
  // of 5 to 8, both become 3 and the window is empty.
  first = std::min(first, last);
  // The newest row of each set among the state's recent jobs (newest first):
  // a failed run's reason on its card.
  std::map<std::string, const BackupJob*> lastJobOf;
  // emplace keeps the entry already there, and the rows come newest first, so the first row met
  // for a set is its newest.
  for (const BackupJob& job : s.recentJobs()) lastJobOf.emplace(job.backupSetId(), &job);
  // Whose each set is, beside its name: the owning device's name for
  // another device's set, and "This device" where two sets share a name.
  std::map<std::string, int> nameCounts;
  // Counted over all sets and not just the window, so a namesake scrolled out of view still
  // counts. Lower case makes "Docs" and "docs" one name with a count of 2.
  for (const BackupSet& set : sets) ++nameCounts[QString::fromStdString(set.name()).toLower().toStdString()];
  auto whoseOf = [&](const BackupSet& set) {
    SetOwnerTexts whose;
    whose.nameShared = nameCounts[QString::fromStdString(set.name()).toLower().toStdString()] > 1;
    if (const std::optional<std::string> unsettled = s.unsettledTakeOverOf(set.id()))
      whose.takeOverUnsettled = QString::fromStdString(*unsettled);
    // Without a known owner the name stays empty and the chip reads just "Other device".
    if (set.ownedByAnotherDevice() && set.owningDeviceId()) {
      for (const RegisteredDevice& d : s.registeredDevices()) {
        if (!sameDeviceId(d.id, *set.owningDeviceId())) continue;
        whose.otherDeviceName = QString::fromStdString(d.displayName());
        // Two machines of one name: the device's id tells them apart.
        if (d.displayName() == s.deviceName()) whose.otherDeviceName += QStringLiteral(" (%1)").arg(QString::fromStdString(d.id.substr(0, 8)));
      }
    }
    return whose;
  };
  std::map<std::string, BackupSetCard*> kept;
  std::vector<std::string> order;
  order.reserve(last - first);
  for (std::size_t index = first; index < last; ++index) {
    const BackupSet& set = sets[index];
    BackupSetCard* card = nullptr;
    bool fresh = false;
    auto it = setCards_.find(set.id());
    if (it != setCards_.end()) {
      card = it->second;
      // As in syncJobs, what remains in the old map after the loop is deleted.
      setCards_.erase(it);
    } else {
      card = newSetCard(set.id());
      fresh = true;
    }
    // A card that merely stays in view while scrolling is not redrawn; new ones are, and so is
    // each one during syncSets.
    if (fresh || refreshShown_) {
      auto job = lastJobOf.find(set.id());
      card->setView(setCardView(set, s.isSetRunning(set.id()), at, s.externalRunOf(set.id()).has_value(),
                                job == lastJobOf.end() ? nullptr : job->second, whoseOf(set)));
    }
    kept[set.id()] = card;
    order.push_back(set.id());
  }
  // Sets that left the list or the window.
  for (auto& [id, card] : setCards_) delete card;
  // Must come before placeSetCards, which looks up each id of `order` in setCards_.
  setCards_ = std::move(kept);
  placeSetCards(std::move(order));
}

// The handlers capture the id and not the set, because the state's list can change while the card
// lives. The card has no parent until placeSetCards puts it into the layout.
BackupSetCard* BackupScreen::newSetCard(const std::string& id) {
  auto* card = new BackupSetCard(id);
  connect(card, &BackupSetCard::runClicked, this, [this, id] { runNow(id); });
  connect(card, &BackupSetCard::cancelClicked, this, [this, id] { cancelRun(id); });
  connect(card, &BackupSetCard::editClicked, this, [this, id] { edit(id); });
  connect(card, &BackupSetCard::deleteClicked, this, [this, id] { remove(id); });
  connect(card, &BackupSetCard::enableToggled, this, [this, id](bool on) { setEnabled(id, on); });
  connect(card, &BackupSetCard::pauseChosen, this, [this, id](int hours) { pauseFor(id, hours); });
  connect(card, &BackupSetCard::resumeClicked, this, [this, id] { resume(id); });
  connect(card, &BackupSetCard::logClicked, this, [this, id] { openLog(id); });
  connect(card, &BackupSetCard::takeOverClicked, this, [this, id] { takeOver(id); });
  return card;
}

void BackupScreen::placeSetCards(std::vector<std::string> order) {
  // The same ids in the same order mean the same cards, already in place.
  if (order == setOrder_) return;
  // Between the filler's spacers the layout holds exactly the cards of
  // `order` (a deleted card leaves it): only a card out of place, or new, is
  // moved.
  const int from = filler_->firstIndex();
  for (std::size_t i = 0; i < order.size(); ++i) {
    BackupSetCard* card = setCards_[order[i]];
    // Past the last item there is no layout item, and a spacer has no widget; either way the card
    // is inserted. Going from A, B, C to B, C, D, the deleted A has left the layout, B and C
    // match, and only D is inserted.
    QLayoutItem* at = setsLayout_->itemAt(from + static_cast<int>(i));
    if (!at || at->widget() != card) setsLayout_->insertWidget(from + static_cast<int>(i), card);
  }
  setOrder_ = std::move(order);
}

bool BackupScreen::allSetCardsBuilt() const { return !filler_->pending(); }

// In the order on screen, which the map does not keep. Each id in setOrder_ must have its card in
// setCards_, or at() throws.
std::vector<BackupSetCard*> BackupScreen::shownSetCards() const {
  std::vector<BackupSetCard*> out;
  for (const std::string& id : setOrder_) out.push_back(setCards_.at(id));
  return out;
}

// Null also for a set that exists but lies outside the filler's window.
BackupSetCard* BackupScreen::setCard(const std::string& setId) const {
  auto it = setCards_.find(setId);
  return it == setCards_.end() ? nullptr : it->second;
}

JobProgressCard* BackupScreen::jobCard(const std::string& jobId) const {
  auto it = jobCards_.find(jobId);
  return it == jobCards_.end() ? nullptr : it->second;
}

// The pointer leads into the state's own list, so callers copy what they still need before they
// store a change.
const BackupSet* BackupScreen::setById(const std::string& id) {
  for (const BackupSet& s : state().backupSets())
    if (s.id() == id) return &s;
  return nullptr;
}

void BackupScreen::runNow(const std::string& setId) {
  const BackupSet* set = setById(setId);
  if (!set) return;
  // A gate given through the seams replaces the real check before a run.
  runSetNow(context(), this, *set, seams_.gate ? seams_.gate : RunNowGate(gateRunNow));
}

void BackupScreen::cancelRun(const std::string& setId) {
  // The answer can arrive after the page is gone; the guarded pointer then reads null and nothing
  // is cancelled.
  QPointer<BackupScreen> self(this);
  // The set may have left the list while its run goes on; the question then uses the text for
  // files, and the cancel still works by id.
  const BackupSet* set = setById(setId);
  confirmStop(context().presenter, QStringLiteral("Cancel running backup?"),
              backupCancelText(set ? set->backupType() : std::string("file")),
              QStringLiteral("Cancel backup"), [self, setId](bool yes) {
                if (!self || !yes) return;
                self->state().cancelBackup(setId);
              });
}

void BackupScreen::edit(const std::string& setId) {
  if (const BackupSet* set = setById(setId)) editor()->openSet(*set);
}

void BackupScreen::remove(const std::string& setId) {
  if (const BackupSet* set = setById(setId)) runDeleteSetFlow(context(), this, *set, &pageNotice());
}

void BackupScreen::takeOver(const std::string& setId) {
  const BackupSet* set = setById(setId);
  // The reverse of the test in pauseFor and resume: only another device's set can be taken over.
  if (!set || !set->ownedByAnotherDevice()) return;
  QString owner;
  if (set->owningDeviceId()) {
    for (const RegisteredDevice& d : state().registeredDevices()) {
      if (sameDeviceId(d.id, *set->owningDeviceId())) owner = QString::fromStdString(d.displayName());
    }
  }
  runTakeOverSetFlow(context(), this, *set, owner, &pageNotice());
}

void BackupScreen::setEnabled(const std::string& setId, bool enabled) {
  const BackupSet* set = setById(setId);
  // Repeats the rule by which the card disables its switch. During a pause the enabled flag
  // belongs to the pause, and a change here would leave a set switched on with a pause end still
  // ahead.
  if (!set || set->ownedByAnotherDevice() || isPaused(*set, now())) return;
  store(set->copyWith({.enabled = enabled}));
}

// Turns a failed save into an error message and false, so callers report success only after true.
bool BackupScreen::store(const BackupSet& set) {
  try {
    state().updateBackupSet(set);
    return true;
  } catch (const std::exception& e) {
    context().presenter.showMessage(QStringLiteral("Could not save: ") + QString::fromStdString(e.what()),
                                    MessageKind::error);
    return false;
  }
}

void BackupScreen::pauseFor(const std::string& setId, int hours) {
  const BackupSet* set = setById(setId);
  if (!set || set->ownedByAnotherDevice()) return;
  const QDateTime at = now();
  // Widened before multiplying, so the product is computed in 64 bits.
  const QDateTime until = at.addSecs(static_cast<qint64>(hours) * 3600);
  // Copied before the save, which may replace the set that `set` points to.
  const std::string name = set->name();
  const IsoTime stored = IsoTime::local(SystemTime(std::chrono::milliseconds(until.toMSecsSinceEpoch())));
  // A pause is two fields saved together: enabled off and the end time. resume() undoes both in
  // one save as well.
  if (!store(set->copyWith({.enabled = false, .pausedUntil = stored}))) return;
  context().presenter.showMessage(pauseMessage(name, hours, until, at), MessageKind::success);
}

void BackupScreen::resume(const std::string& setId) {
  const BackupSet* set = setById(setId);
  if (!set || set->ownedByAnotherDevice()) return;
  const std::string name = set->name();
  // The end time has its own clearing flag; setEnabled names only the field it changes and leaves
  // the rest as it was.
  if (!store(set->copyWith({.enabled = true, .clearPausedUntil = true}))) return;
  context().presenter.showMessage(resumeMessage(name), MessageKind::success);
}

void BackupScreen::openLog(const std::string& setId) {
  const BackupSet* set = setById(setId);
  if (!set || !set->lastRunLogPath() || set->lastRunLogPath()->empty()) return;
  const std::string path = *set->lastRunLogPath();
  auto opener = seams_.openLog;
  // The fallback opener captures this pointer and not the screen, since it runs on another thread.
  UrlOpener* urls = &context().urls;
  if (!opener) opener = [urls](const std::string& p) { return openRunLog(*urls, p); };
  Presenter* presenter = &context().presenter;
  // The existence test and the launch touch the disk: off the GUI thread.
  context().bridge.callFor<bool>([opener, path] { return opener(path); }, this, [presenter, path](bool opened) {
    if (opened) return;
    // The path is part of the message, shown for eight seconds, so the user can find the log by
    // hand.
    presenter->showMessage(QStringLiteral("Could not open log. File path: ") + QString::fromStdString(path),
                           MessageKind::error, std::chrono::seconds(8));
  });
}

}  // namespace corvane::ui
