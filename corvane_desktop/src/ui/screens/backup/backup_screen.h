#pragma once
// BackupScreen: the Files tab of the Backup page. Top to bottom: the header
// ("Backup" and "New Backup Set"/"Cancel"), one card per backup this window
// runs (in the state's order; the pending form until its first progress),
// the set editor while open, and one card per backup set of the machine (all
// types, by name) or, with no set and the editor closed, the "No Backup
// Sets" card.
//
// The page keeps no data beyond the editor's fields: sets, runs and progress
// are read from the state on each change and the cards updated in place (a
// progress tick touches only the running jobs' cards; a change of the sets
// re-reads every set, updates the cards that exist, creates only the cards
// of new sets and deletes only those of sets that left). The editor is built
// when first opened and then kept (its folder counts stay for the page's life). A long list does
// not hold up the first paint: only the cards near the view exist (ScrollFiller),
// in the list's order, and spacers stand for the others, so the scroll bar
// spans every set from the first paint, the thumb at the bottom shows the
// last set, and the widgets and the events that building them posts grow
// with a window of about three screens, never with the list. Every action goes
// through the state: Run Now through runSetNow (the mirror and running
// checks, the encryption gate, runBackup), Cancel after confirmStop, Pause
// and Resume by copyWith and updateBackupSet, Delete through the shared
// delete flow, the switch by updateBackupSet. A pause's end belongs to the
// scheduler; the page only redraws when a shown pause runs out. Anything
// that waits (dialogs, the key test, the log opener, folder counts) is
// dropped once the page is gone. GUI thread.
#include <QtCore/QDateTime>

#include <functional>
#include <map>
#include <string>

#include "services/runtime/event_loop.h"
#include "ui/helpers/run_gate.h"
#include "ui/screens/backup/backup_set_editor.h"
#include "ui/widgets/page.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

class BackupSetCard;
class JobProgressCard;
class ScrollFiller;

struct BackupScreenSeams {
  RunNowGate gate;                                        // empty: gateRunNow (the key check)
  std::function<bool(const std::string&)> openLog;       // on a worker; empty: the system's editor
  EditorSeams editor;                                    // also carries the clock (`now`)
};

class BackupScreen : public Page {
  Q_OBJECT
 public:
  explicit BackupScreen(PageContext& context, QWidget* parent = nullptr);
  BackupScreen(PageContext& context, BackupScreenSeams seams, QWidget* parent = nullptr);

  // Replaces the seams (the rail builds the page with the real ones; tests
  // swap in theirs) and redraws.
  void setSeams(BackupScreenSeams seams);

  void sync() override;
  void syncAreas(StateAreas areas) override;

  // The set editor, built on first use: the page shows it only once opened
  // (New Backup Set, Edit), so a page that is only looked at never builds it.
  BackupSetEditor* editor();
  // The card of a set or a running job, or null (also while the set's card
  // waits for its batch).
  BackupSetCard* setCard(const std::string& setId) const;
  // Whether every set of the state has its card (a short list).
  bool allSetCardsBuilt() const;
  // The cards that exist, in the list's order (those near the view).
  std::vector<BackupSetCard*> shownSetCards() const;
  JobProgressCard* jobCard(const std::string& jobId) const;

 private:
  void syncJobs();
  void syncSets();
  // Makes the list hold the cards of sets [first, last) in order: creates
  // those that have none, updates the others when `refreshShown_` (the sets
  // changed), deletes the cards of sets outside the window or gone.
  void fillSetCards(std::size_t first, std::size_t last);
  BackupSetCard* newSetCard(const std::string& setId);
  void placeSetCards(std::vector<std::string> order);
  void syncHeader();
  bool editorOpen() const { return editor_ && editor_->isOpen(); }
  QDateTime now() const;
  const BackupSet* setById(const std::string& id);
  // updateBackupSet; a failing store shows "Could not save: <error>".
  bool store(const BackupSet& set);

  void runNow(const std::string& setId);
  void cancelRun(const std::string& setId);
  void edit(const std::string& setId);
  void remove(const std::string& setId);
  void takeOver(const std::string& setId);
  void setEnabled(const std::string& setId, bool enabled);
  void pauseFor(const std::string& setId, int hours);
  void resume(const std::string& setId);
  void openLog(const std::string& setId);

  BackupScreenSeams seams_;
  QPushButton* headerButton_;
  QVBoxLayout* jobsLayout_;
  std::map<std::string, JobProgressCard*> jobCards_;
  QVBoxLayout* column_;
  BackupSetEditor* editor_ = nullptr;  // built by editor()
  QWidget* emptyCard_;
  QVBoxLayout* setsLayout_;
  std::map<std::string, BackupSetCard*> setCards_;
  std::vector<std::string> setOrder_;
  bool refreshShown_ = false;
  ScrollFiller* filler_ = nullptr;
  runtime::TimerHandle pauseEnd_;
  QDateTime pauseEndAt_;
};

}  // namespace corvane::ui
