// The run-now gate over the real key service: the first prompt (configure,
// skip, never again after skip), the locked blocker, an unlocked or plain
// machine running at once, and nothing at all once the caller is gone.
#include <QtTest/QTest>

#include "ui/helpers/run_now_gate.h"
#include "ui/screens/encryption/encryption_test_fixture.h"
#include "ui/screens/encryption/first_encryption_prompt_dialog.h"

namespace corvane::ui::testing {
namespace {

// Counts the runs the gate lets through and owns the calling object, so a test can end the caller
// at any point.
class RunNowGateTest : public EncryptionPagesTest {
 protected:
  void SetUp() override {
    EncryptionPagesTest::SetUp();
    startEncryptionApp();
    owner_ = std::make_unique<QObject>();
  }
  void TearDown() override {
    // Released before the base fixture takes down the app it was used with.
    owner_.reset();
    EncryptionPagesTest::TearDown();
  }
  // The answer comes back through the bridge, so the pump is needed before a test can look for a
  // dialog or a changed run count.
  void gate() {
    gateRunNow(app().pages(), owner_.get(), [this] { ++runs_; });
    pump();
  }
  QString topDialog() const { return presenter_.current() ? presenter_.current()->objectName() : QString(); }

  std::unique_ptr<QObject> owner_;
  int runs_ = 0;
};

TEST_F(RunNowGateTest, FirstPromptSkipStoresTheDismissalRunsAndIsNotAskedAgain) {
  gate();
  ASSERT_EQ(topDialog(), "encryption.firstPrompt");
  EXPECT_EQ(runs_, 0);
  const DialogRecord& record = presenter_.journal.back();
  EXPECT_EQ(record.title, "Encrypt your backups?");
  EXPECT_EQ(record.buttons, QStringList({"Skip (insecure)", "Configure Encryption"}));
  EXPECT_TRUE(record.labels.contains("Only you can decrypt your backups."));
  EXPECT_TRUE(record.labels.contains(
      "You can configure encryption later from Settings → Security → Backup Encryption."));
  shot(presenter_.current(), QStringLiteral("encryption/first_prompt"), QSize());

  // Neither Escape nor closing the window's outside decides anything.
  presenter_.pressEscape();
  pump();
  EXPECT_EQ(topDialog(), "encryption.firstPrompt");

  ASSERT_TRUE(presenter_.press("Skip (insecure)"));
  pump();
  EXPECT_EQ(runs_, 1);
  EXPECT_TRUE(appState().settings().encryptionFirstPromptDismissed);
  // Checked in the database as well as in the settings, because the dismissal has to be stored and
  // not just held in memory.
  EXPECT_EQ(db_.getSetting("encryption_first_prompt_dismissed").value_or(""), "1");

  // The second pass must add a run but no dialog, so the journal's size is compared before and
  // after.
  const std::size_t dialogs = presenter_.journal.size();
  gate();
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(presenter_.journal.size(), dialogs);
}

// Opening the page must neither run the backup nor count as a dismissal; the message waits until
// the page is closed.
TEST_F(RunNowGateTest, ConfigureNowOpensTheEncryptionPageAndAsksForARerunWhenItCloses) {
  gate();
  ASSERT_TRUE(presenter_.press("Configure Encryption"));
  pump();
  EXPECT_EQ(runs_, 0);
  ASSERT_FALSE(presenter_.pushedTitles.isEmpty());
  EXPECT_EQ(presenter_.pushedTitles.back(), "Backup Encryption");
  EXPECT_EQ(pushedCount(), 1);
  EXPECT_TRUE(presenter_.messages.empty());
  EXPECT_FALSE(appState().settings().encryptionFirstPromptDismissed);

  // Closing the page is what triggers the callback given to openBackupEncryption.
  ASSERT_TRUE(app().pageHost().pop());
  pump();
  EXPECT_EQ(lastMessage(), "Re-run the backup once encryption is set up.");
  EXPECT_EQ(lastMessageKind(), MessageKind::error);
  EXPECT_EQ(runs_, 0);

  // Not dismissed: the next run asks again.
  gate();
  EXPECT_EQ(topDialog(), "encryption.firstPrompt");
}

TEST_F(RunNowGateTest, ALockedKeyShowsTheBlockerThatOpensThePageAndNeverRuns) {
  // Setting a passphrase leaves the key configured and unlocked; lock() then gives the one
  // combination that shows the blocker.
  keys_->setPassphrase(kGoodPassphrase);
  keys_->lock();
  gate();
  ASSERT_EQ(topDialog(), "encryption.lockedBlocker");
  EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Encryption is locked"));
  EXPECT_EQ(presenter_.journal.back().buttons, QStringList({"Cancel", "Go to Settings"}));
  EXPECT_TRUE(presenter_.journal.back().labels.contains(
      QStringLiteral("Backup encryption is configured but locked for this session. Unlock it in Settings → "
                     "Security → Backup Encryption before running this backup.")));
  shot(presenter_.current(), QStringLiteral("encryption/locked_blocker"), QSize());
  ASSERT_TRUE(presenter_.press("Cancel"));
  pump();
  EXPECT_EQ(pushedCount(), 0);

  gate();
  ASSERT_TRUE(presenter_.press("Go to Settings"));
  pump();
  // One page in total, since Cancel in the first round pushed none.
  EXPECT_EQ(pushedCount(), 1);
  EXPECT_EQ(presenter_.pushedTitles.back(), "Backup Encryption");
  EXPECT_EQ(runs_, 0);
}

// Covers the two ways past the gate without a dialog: an unlocked key, and no key with the prompt
// dismissed.
TEST_F(RunNowGateTest, AnUnlockedKeyOrADismissedPromptRunsAtOnce) {
  keys_->setPassphrase(kGoodPassphrase);
  gate();
  EXPECT_EQ(runs_, 1);
  EXPECT_TRUE(presenter_.journal.empty());

  // Takes the key away again; without the dismissal on the next line this state would open the
  // first prompt.
  keys_->factoryReset();
  appState().markEncryptionFirstPromptDismissed();
  gate();
  EXPECT_EQ(runs_, 2);
  EXPECT_TRUE(presenter_.journal.empty());
}

TEST_F(RunNowGateTest, NothingFollowsOnceTheCallerIsGone) {
  // Gone before the key check answers: no dialog.
  gateRunNow(app().pages(), owner_.get(), [this] { ++runs_; });
  // Destroyed after the call but before the pump, so the key check's answer finds no caller.
  owner_.reset();
  pump();
  EXPECT_TRUE(presenter_.journal.empty());

  // Gone while the prompt is open: the choice starts nothing.
  owner_ = std::make_unique<QObject>();
  gate();
  ASSERT_EQ(topDialog(), "encryption.firstPrompt");
  owner_.reset();
  ASSERT_TRUE(presenter_.press("Skip (insecure)"));
  pump();
  EXPECT_EQ(runs_, 0);
  // The handler returns at its owner check, ahead of both storing and running, so the skip leaves
  // no trace.
  EXPECT_FALSE(appState().settings().encryptionFirstPromptDismissed);
}

}  // namespace
}  // namespace corvane::ui::testing
