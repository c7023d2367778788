// Where the encryption pages call their services: with real worker threads
// behind the bridge, every flow of the pages (reload, set-up, lock, unlock,
// the policy switch, the schedule, the audit log's reload and wipe,
// a rotation, the run-now gate) reaches the key, rotation and audit services
// and does their work only off the GUI thread. Two witnesses note the
// thread: the services' door (EncryptionSeams::onReach) and the services'
// own seams (their clocks and the audit log's cipher status).
#include <QtTest/QTest>

#include <mutex>
#include <thread>

#include "ui/helpers/run_now_gate.h"
#include "ui/screens/encryption/backup_encryption_screen.h"
#include "ui/screens/encryption/confirm_dialogs.h"
#include "ui/screens/encryption/dek_rotation_screen.h"
#include "ui/screens/encryption/encryption_audit_log_screen.h"
#include "ui/screens/encryption/encryption_test_fixture.h"
#include "ui/screens/encryption/passphrase_dialog.h"

namespace corvane::ui::testing {
namespace {

// Hooks both witnesses to one locked record and notes for each call whether it came on the GUI
// thread. The test empties the record around each step, so a stray call is blamed on the step that
// made it.
class EncryptionThreadsTest : public EncryptionPagesTest {
 protected:
  void SetUp() override {
    EncryptionPagesTest::SetUp();
    // The test body and the widgets run on this thread, so its id is the one that must not turn up
    // in a note. It is stored before the hooks that compare against it.
    gui_ = std::this_thread::get_id();
    services_.onReach = [this] { note("reached"); };
    onServiceWork_ = [this] { note("worked"); };
    // The hooks, then the worker threads, then the app: once the pages start, workers may call the
    // hooks at any moment, so these must not be assigned later.
    useWorkerThreads();
    startEncryptionApp();
  }

  struct Seen {
    int reached = 0;
    int worked = 0;
    std::vector<std::string> onGui;
  };
  // Runs on whichever thread made the call, so the counts and the list change only under the lock.
  // Any text other than "reached" counts as worked.
  void note(const char* what) {
    std::lock_guard lock(mu_);
    (std::string(what) == "reached" ? seen_.reached : seen_.worked)++;
    if (std::this_thread::get_id() == gui_) seen_.onGui.push_back(what);
  }
  // Reads and empties the record under one lock, so a note from a worker falls either in this
  // result or in the next, never in both.
  Seen take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

  void answerPassphrase(const QString& text, bool confirm) {
    // The dialog may open only after a worker has answered, so it is waited for with the event
    // loop running.
    ASSERT_TRUE(pumpUntil([this] { return qobject_cast<PassphraseDialog*>(presenter_.current()) != nullptr; }));
    auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
    dialog->field()->setText(text);
    if (confirm) dialog->confirmField()->setText(text);
    QTest::mouseClick(dialog->findChild<QPushButton*>("passphrase.submit"), Qt::LeftButton);
  }
  void clickOn(QWidget* page, const QString& name) {
    auto* button = page->findChild<QAbstractButton*>(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
  }

  std::thread::id gui_;
  std::mutex mu_;
  Seen seen_;
};

TEST_F(EncryptionThreadsTest, NoKeyRotationOrAuditCallRunsOnTheGuiThread) {
  // These are captured by reference and filled in by the steps: a later step uses the page or log
  // that an earlier one opened, so the order of the list matters.
  BackupEncryptionScreen* page = nullptr;
  EncryptionAuditLogScreen* log = nullptr;
  DekRotationScreen* rotation = nullptr;
  std::unique_ptr<QObject> gateOwner = std::make_unique<QObject>();
  int runs = 0;
  struct Step {
    const char* name;
    std::function<void()> act;
    std::function<bool()> done;
  };
  // Each step also relies on the state the last one left, such as unlock after lock. The done
  // checks ask for the new condition or value besides an idle page, because the page can also be
  // idle before the work has begun.
  const std::vector<Step> steps = {
      {"page reload", [&] { page = openBackupEncryption(app().pages()); }, [&] { return !page->loading(); }},
      {"set passphrase",
       [&] {
         clickOn(page, "encryption.set");
         answerPassphrase(kGoodPassphrase, true);
       },
       [&] { return !page->busy() && !page->loading() && page->condition() == EncryptionCondition::unlocked; }},
      {"lock", [&] { clickOn(page, "encryption.lock"); },
       [&] { return !page->busy() && !page->loading() && page->condition() == EncryptionCondition::locked; }},
      {"unlock",
       [&] {
         clickOn(page, "encryption.unlock");
         answerPassphrase(kGoodPassphrase, false);
       },
       [&] { return !page->busy() && !page->loading() && page->condition() == EncryptionCondition::unlocked; }},
      {"policy switch", [&] { clickOn(page, "encryption.staySwitch"); },
       [&] { return !page->busy() && !page->loading() && !page->shown().backgroundAllowed; }},
      {"schedule switch", [&] { clickOn(page, "encryption.scheduleSwitch"); },
       [&] { return !page->busy() && !page->loading() && db_.getDekRotationSchedule().enabled; }},
      {"audit reload",
       [&] {
         clickOn(page, "encryption.audit");
         log = app().window().findChild<EncryptionAuditLogScreen*>();
         ASSERT_NE(log, nullptr);
       },
       [&] { return !log->loading(); }},
      {"audit wipe",
       [&] {
         clickOn(log, "audit.clear");
         ASSERT_TRUE(presenter_.press("I understand, continue"));
         // Lets the next dialog of the chain open before it is looked up. The wipe passes three: a
         // warning, the typed word and a last confirmation.
         pump();
         auto* typed = qobject_cast<TypedConfirmDialog*>(presenter_.current());
         ASSERT_NE(typed, nullptr);
         typed->field()->setText("CLEAR");
         typed->confirmButton()->click();
         pump();
         ASSERT_TRUE(presenter_.press("Wipe Log"));
       },
       [&] { return !log->busy() && !log->loading() && log->entries().size() == 1; }},
      {"closing the log reloads the page", [&] { ASSERT_TRUE(app().pageHost().pop()); },
       [&] { return !page->loading(); }},
      {"rotation",
       [&] {
         rotation = openDekRotation(app().pages());
         answerPassphrase(kGoodPassphrase, false);
       },
       [&] { return rotation->complete(); }},
      {"run-now gate", [&] { gateRunNow(app().pages(), gateOwner.get(), [&] { ++runs; }); },
       [&] { return runs == 1; }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Throws away notes left over from the step before, so that they do not count for this one.
    take();
    step.act();
    // A failed ASSERT inside a step or helper leaves only that function. Without this check the
    // test would go on with a page or log pointer that may still be null.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil(step.done, std::chrono::seconds(30)));
    const Seen seen = take();
    EXPECT_GT(seen.reached, 0);  // the witness saw the step's calls
    // The message is built only when the check fails, and then the list has an element, so front()
    // is valid.
    EXPECT_TRUE(seen.onGui.empty()) << seen.onGui.size() << " calls on the GUI thread, first: " << seen.onGui.front();
  }
}

}  // namespace
}  // namespace corvane::ui::testing
