// The Backup Encryption page over the real key and rotation services on a
// scratch key folder and database: the three conditions with and without a
// rotation under way, what busy disables, set, unlock, change (wrapped and
// legacy set-ups), lock and reset with their messages, cancelled dialogs
// leaving the key files alone, the "stay unlocked" switch (and a keystore
// that cannot be written), and the rotation schedule row.
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QScrollArea>

#include "services/keys/argon2_kdf.h"
#include "services/keys/key_files.h"
#include "services/keys/machine_keystore.h"
#include "ui/screens/encryption/backup_encryption_screen.h"
#include "ui/screens/encryption/confirm_dialogs.h"
#include "ui/screens/encryption/encryption_test_fixture.h"
#include "ui/screens/encryption/encryption_widgets.h"
#include "ui/screens/encryption/passphrase_dialog.h"
#include "ui/widgets/toggle_switch.h"

namespace corvane::ui::testing {
namespace {

// Starts with a space because the tests append it straight to a success message: "Encryption
// unlocked." plus this makes the whole expected text. Set-up, unlock and change expect it; locking
// does not.
constexpr const char* kCachedNote =
    " The key is cached in this computer's keystore, where the background service and any administrator of this "
    "computer can read it.";

// Each test drives the page as a user would: open() pushes it, press() clicks a control by object
// name, and the answer helpers fill in whichever dialog the presenter has on top. What follows is
// then read from the page, the presenter's journal and messages, and the key service or database
// themselves.
class BackupEncryptionScreenTest : public EncryptionPagesTest {
 protected:
  void SetUp() override {
    EncryptionPagesTest::SetUp();
    // Cut to whole seconds and then left alone, so the page's clock stands still for the whole
    // test. An offset of 0 seconds is then exactly "now", however long the test takes to reach its
    // check.
    fixedNow_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    startEncryptionApp();
  }
  // The page starts its first reload in its constructor, so the pump is what lets that reload
  // finish; tests read the condition and rows right after this call. The clock handed over
  // captures the fixture and reads fixedNow_ at each call.
  BackupEncryptionScreen* open() {
    page_ = openBackupEncryption(app().pages(), {}, [this] { return fixedNow_; });
    pump();
    return page_;
  }
  // Widgets of the page on top (a closed page is only deleted later).
  template <class W = QWidget>
  W* on(const QString& name) const {
    // Null when no page was opened yet, when no child has this name, or when the child is not a W.
    // shown() and enabled() turn that null into false, so a false answer alone does not prove that
    // the name exists.
    return page_ ? page_->findChild<W*>(name) : nullptr;
  }
  bool shown(const QString& name) const {
    auto* w = on(name);
    // Asks whether the widget would be visible if the page were, so a hidden parent between the
    // two counts as hidden, while the state of the window itself plays no part.
    return w && w->isVisibleTo(page_);
  }
  bool enabled(const QString& name) const {
    auto* w = on(name);
    return w && w->isEnabled();
  }
  StatusBanner* banner(const QString& name) const { return on<StatusBanner>(name); }
  // Pumps after the click, so on return a dialog is open or the action has ended with its message
  // and reload. A test that must see the page while it is busy clicks the button itself and leaves
  // the pump out.
  void press(const QString& name) {
    auto* button = on<QAbstractButton>(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    pump();
  }
  // Answers the pass-phrase dialog on top.
  void answerPassphrase(const QString& text, const QString& confirmation = {}) {
    auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
    ASSERT_NE(dialog, nullptr);
    dialog->field()->setText(text);
    if (dialog->confirmField()) dialog->confirmField()->setText(confirmation.isEmpty() ? text : confirmation);
    QTest::mouseClick(dialog->findChild<QPushButton*>("passphrase.submit"), Qt::LeftButton);
    pump();
  }
  // Needs an open dialog. Nothing is pumped: the check box signals its change at once, so the
  // state of the Continue button can be tested on the next line.
  void tick(const QString& dialogCheck) {
    auto* check = presenter_.current()->findChild<QCheckBox*>(dialogCheck);
    ASSERT_NE(check, nullptr) << dialogCheck.toStdString();
    check->setChecked(true);
  }
  // Replaces the whole field and does not submit, so one dialog can be tried with several words in
  // a row, checking the confirm button after each.
  void typeWord(const QString& text) {
    auto* typed = qobject_cast<TypedConfirmDialog*>(presenter_.current());
    ASSERT_NE(typed, nullptr);
    typed->field()->setText(text);
  }
  // Leaves an open rotation "rot-1" of `total` manifests with the first `done` marked finished.
  // With (4, 1) the keys end in 1000.json to 1003.json and the first is done, which the page
  // reports as 25% (1/4). `done` must not exceed `total`, since it indexes the rows.
  void seedRotation(int total, int done) {
    std::vector<DekRotationManifest> rows;
    for (int i = 0; i < total; ++i) {
      rows.push_back({"set-1", "local", "users/u/sets/set-1/manifests/" + std::to_string(1000 + i) + ".json"});
    }
    db_.seedDekRotationManifests(rows, "rot-1");
    for (int i = 0; i < done; ++i) db_.updateDekRotationStatus("rot-1", rows[i].manifestStorageKey, "done");
  }
  // A time that is not given leaves its field at the default, which is how a schedule that has
  // never run is written. The whole row is replaced, so nothing of an earlier seed survives.
  void seedSchedule(std::int64_t days, bool enabled, std::optional<SystemTime> last, std::optional<SystemTime> next) {
    DekRotationSchedule s;
    s.days = days;
    s.enabled = enabled;
    if (last) s.lastCompletedAt = utcIsoString(*last);
    if (next) s.nextDueAt = utcIsoString(*next);
    db_.setDekRotationSchedule(s);
  }
  // A set-up written by an older version: no wrapped data key.
  void writeLegacySetup(const std::string& passphrase) {
    // The key derived from the pass phrase encrypts the verifier directly, with no data key in
    // between. Both files must come from the same derivation, because a later unlock has only the
    // pass phrase and these files to work from. The key service itself is not unlocked here; the
    // caller does that.
    KdfParams params = testing_support::fastKdfParams(Bytes(16, 3));
    SecretBytes kek = deriveKey(passphrase, params);
    auto enc = createAesGcmEncryptor(kek.span());
    writeKdfParamsFile(keys_->keyFilePaths(), params);
    writeVerifierFile(keys_->keyFilePaths(), enc->encrypt(Bytes(32, 1)));
  }

  SystemTime fixedNow_{};
  // Replaced by the next open() but not cleared when the page is popped, so after a pop the
  // helpers still point at the old page until another one is opened.
  BackupEncryptionScreen* page_ = nullptr;
};

// The rows share one key folder and build on each other, so their order matters: "not_configured"
// must come before anything is set, "locked" creates the set-up, and "unlocked" opens that same
// set-up again.
TEST_F(BackupEncryptionScreenTest, EachConditionShowsItsBannerAndRows) {
  struct Row {
    QString condition;
    std::function<void()> arrange;
    QString title;
    QString button;
    QStringList rows;
  };
  const QStringList unlockedRows = {"encryption.stayRow", "encryption.changeRow", "encryption.rotateRow",
                                    "encryption.scheduleRow", "encryption.lockRow", "encryption.auditRow"};
  const std::vector<Row> table = {
      {"not_configured", [] {}, "Not configured", "Set Passphrase",
       {"encryption.setRow", "encryption.importRow", "encryption.auditRow"}},
      {"locked", [this] { keys_->lock(); }, "Encrypted (locked)", "Unlock", {"encryption.unlockRow", "encryption.auditRow"}},
      {"unlocked", [this] { keys_->unlock(kGoodPassphrase); }, "Encrypted (unlocked)", "", unlockedRows},
  };
  // The full list, so that each condition is checked both ways: a row that should be there and is
  // missing fails, and so does one that shows in a condition where it does not belong.
  const QStringList allRows = {"encryption.setRow",  "encryption.importRow",   "encryption.unlockRow",
                               "encryption.stayRow", "encryption.changeRow",   "encryption.rotateRow",
                               "encryption.scheduleRow", "encryption.lockRow", "encryption.auditRow"};
  for (const Row& row : table) {
    SCOPED_TRACE(row.condition.toStdString());
    // Setting the pass phrase leaves the service unlocked, so this has to run before arrange(),
    // which then locks it.
    if (row.condition == "locked") keys_->setPassphrase(kGoodPassphrase);
    row.arrange();
    open();
    ASSERT_FALSE(page_->loading());
    EXPECT_EQ(banner("encryption.status")->title(), row.title);
    // An empty button text in the table means that the banner offers no action. That is the
    // unlocked case, where the button must be hidden and its text is not looked at.
    EXPECT_EQ(banner("encryption.status")->button()->isVisibleTo(page_), !row.button.isEmpty());
    if (!row.button.isEmpty()) {
      EXPECT_EQ(banner("encryption.status")->button()->text(), row.button);
    }
    for (const QString& name : allRows) EXPECT_EQ(shown(name), row.rows.contains(name)) << name.toStdString();
    EXPECT_TRUE(shown("encryption.dangerZone"));
    EXPECT_FALSE(shown("encryption.rotationBanner"));
    shot(nullptr, QStringLiteral("encryption/page_") + row.condition);
    // The page is taken off before the next round so that each condition is read from a newly
    // built page and its own first reload, not from one still holding the previous state.
    app().pageHost().pop();
    pump();
  }
}

TEST_F(BackupEncryptionScreenTest, AnOpenRotationShowsItsBannerWithResumeAndAbort) {
  keys_->setPassphrase(kGoodPassphrase);
  // One of four manifests done gives the 25% and the 1/4 in the banner text below. The rotation
  // exists only as database rows and nothing in this window is running it, so it must read as
  // paused.
  seedRotation(4, 1);
  open();
  ASSERT_TRUE(shown("encryption.rotationBanner"));
  EXPECT_EQ(banner("encryption.rotationBanner")->title(), "DEK rotation in progress");
  // Nobody resumes it by itself: the banner says what to do.
  EXPECT_EQ(banner("encryption.rotationBanner")->text(),
            "A DEK rotation is paused at 25% complete (1/4 manifests). Click \"Resume\" to continue it, or \"Abort & "
            "Revert\" to return every backup to the previous key. Every restore point stays restorable meanwhile.");
  EXPECT_TRUE(shown("encryption.resumeRotation"));
  EXPECT_TRUE(shown("encryption.abortRotation"));
  shot(nullptr, QStringLiteral("encryption/page_rotation_allowed"));
  app().pageHost().pop();

  // Changing the policy directly in the service does not go through the page, so the page is
  // opened again to read it. The banner then gains one more sentence about unlocking after a
  // restart, while Resume stays available because the key is still unlocked in this session.
  keys_->setBackgroundRotationAllowed(false);
  open();
  EXPECT_EQ(banner("encryption.rotationBanner")->text(),
            "A DEK rotation is paused at 25% complete (1/4 manifests). Click \"Resume\" to continue it, or \"Abort & "
            "Revert\" to return every backup to the previous key. Every restore point stays restorable meanwhile. "
            "\"Stay unlocked between sessions\" is off: unlock with your passphrase after a restart.");
  EXPECT_TRUE(shown("encryption.resumeRotation"));
  shot(nullptr, QStringLiteral("encryption/page_rotation_paused"));
}

TEST_F(BackupEncryptionScreenTest, SetPassphraseCachesTheKeyAndSaysSoWhileBusyDisablesEveryControl) {
  open();
  press("encryption.set");
  ASSERT_NE(qobject_cast<PassphraseDialog*>(presenter_.current()), nullptr);
  EXPECT_EQ(presenter_.journal.back().title, "Set Encryption Passphrase");
  auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
  dialog->field()->setText(kGoodPassphrase);
  dialog->confirmField()->setText(kGoodPassphrase);
  // Filled in and clicked by hand because answerPassphrase() pumps, and the busy state would be
  // over before it could be checked.
  QTest::mouseClick(dialog->findChild<QPushButton*>("passphrase.submit"), Qt::LeftButton);
  // The key service has not answered yet: the page is busy.
  EXPECT_TRUE(page_->busy());
  // These are the controls that a page without a set-up offers, plus refresh and reset. The
  // banner's button is listed beside the row's own button because both start the same action and
  // must be blocked together.
  for (const char* name : {"encryption.status.button", "encryption.set", "encryption.import", "encryption.audit",
                           "encryption.reset", "encryption.refresh"}) {
    EXPECT_FALSE(enabled(name)) << name;
  }
  pump();
  EXPECT_FALSE(page_->busy());
  EXPECT_EQ(lastMessage(), QString("Encryption configured and unlocked.") + kCachedNote);
  EXPECT_EQ(lastMessageKind(), MessageKind::success);
  EXPECT_EQ(page_->condition(), EncryptionCondition::unlocked);
  EXPECT_TRUE(keys_->isConfigured());
  // A control of the unlocked condition, which shows that the page ended its busy state and was
  // also redrawn from the reload that follows the action.
  EXPECT_TRUE(enabled("encryption.lock"));
}

TEST_F(BackupEncryptionScreenTest, UnlockWrongThenRightAndLockNow) {
  keys_->setPassphrase(kGoodPassphrase);
  keys_->lock();
  open();
  ASSERT_EQ(page_->condition(), EncryptionCondition::locked);
  // The first try goes through the banner's button and the second through the row's button, so
  // both ways into the unlock dialog are covered. The second press also depends on the failed try
  // having ended the busy state: a disabled button would ignore the click and no dialog would
  // open.
  press("encryption.status.button");
  EXPECT_EQ(presenter_.journal.back().title, "Unlock Encryption");
  answerPassphrase("not the passphrase");
  EXPECT_EQ(lastMessage(), "Wrong passphrase.");
  EXPECT_EQ(lastMessageKind(), MessageKind::error);
  EXPECT_EQ(page_->condition(), EncryptionCondition::locked);
  shot(nullptr, QStringLiteral("encryption/page_wrong_passphrase"));

  press("encryption.unlock");
  answerPassphrase(kGoodPassphrase);
  EXPECT_EQ(lastMessage(), QString("Encryption unlocked.") + kCachedNote);
  EXPECT_EQ(page_->condition(), EncryptionCondition::unlocked);
  EXPECT_TRUE(keys_->isUnlocked());

  // Locking drops only the key held for this session. Its message therefore comes without the note
  // about the cached key, and the service and the page must both read as locked afterwards.
  press("encryption.lock");
  EXPECT_EQ(lastMessage(), "Encryption locked for this session.");
  EXPECT_FALSE(keys_->isUnlocked());
  EXPECT_EQ(page_->condition(), EncryptionCondition::locked);
  EXPECT_EQ(banner("encryption.status")->title(), "Encrypted (locked)");
  // The cached key stays: the next start unlocks from it.
  EXPECT_TRUE(ServiceScopedKeystore::readWithOutcome(protector_).material.has_value());
}

TEST_F(BackupEncryptionScreenTest, ChangeOfAWrappedSetupSaysOldBackupsStillOpen) {
  keys_->setPassphrase(kGoodPassphrase);
  open();
  EXPECT_EQ(on<ActionTile>("encryption.changeRow")->description(), changeRowDescription(true));
  press("encryption.change");
  auto* warning = qobject_cast<AcknowledgeDialog*>(presenter_.current());
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->checkbox()->text(), "I understand backups made before the change still open with the old passphrase.");
  EXPECT_FALSE(warning->continueButton()->isEnabled());
  shot(warning, QStringLiteral("encryption/change_warning_unticked"), QSize());
  // Every text is shown whole at the dialog's width: each wrapped text as
  // tall as its lines, the check box's label within the box.
  for (QLabel* label : warning->findChildren<QLabel*>()) {
    // A wrapped label that is lower than the height its text needs at this width would lose its
    // last lines, so the two are compared for each label in the dialog.
    if (label->wordWrap()) EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
  }
  QCheckBox* check = warning->checkbox();
  EXPECT_LE(check->sizeHint().width(), check->width());
  EXPECT_GE(check->height(), check->heightForWidth(check->width()));
  tick("encryption.changeWarning.check");
  EXPECT_TRUE(warning->continueButton()->isEnabled());
  shot(warning, QStringLiteral("encryption/change_warning_ticked"), QSize());
  ASSERT_TRUE(presenter_.press("Continue"));
  pump();
  EXPECT_EQ(presenter_.journal.back().title, "Confirm current passphrase");
  answerPassphrase(kGoodPassphrase);
  EXPECT_EQ(presenter_.journal.back().title, "Set new passphrase");
  answerPassphrase("a brand new passphrase");
  EXPECT_EQ(lastMessage(), QString("Passphrase changed.") + kCachedNote);
  // After the change the service is still unlocked, which would say nothing about the new phrase.
  // Locking first means that the new phrase has to open the set-up by itself.
  keys_->lock();
  EXPECT_NO_THROW(keys_->unlock("a brand new passphrase"));
}

// Without a wrapped data key the new pass phrase gives a new key, so older backups cannot be
// opened with it. The row and the check box must say so, in place of the milder text of a wrapped
// set-up.
TEST_F(BackupEncryptionScreenTest, ChangeOfALegacySetupKeepsTheOrphanWarning) {
  writeLegacySetup("old legacy passphrase");
  keys_->unlock("old legacy passphrase");
  open();
  EXPECT_EQ(on<ActionTile>("encryption.changeRow")->description(),
            "Rotate your passphrase. Existing encrypted backups will become unrecoverable.");
  press("encryption.change");
  auto* warning = qobject_cast<AcknowledgeDialog*>(presenter_.current());
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->checkbox()->text(), "I understand this will orphan my existing encrypted backups.");
  tick("encryption.changeWarning.check");
  ASSERT_TRUE(presenter_.press("Continue"));
  pump();
  // The current phrase is not judged between the two dialogs: after a wrong one the second dialog
  // still opens, and the refusal is expected once both phrases have been handed over.
  answerPassphrase("wrong old one");
  answerPassphrase("the next passphrase");
  EXPECT_EQ(lastMessage(), "Wrong passphrase.");
  EXPECT_EQ(lastMessageKind(), MessageKind::error);
}

TEST_F(BackupEncryptionScreenTest, EveryCancelledDialogLeavesTheKeyFilesAlone) {
  keys_->setPassphrase(kGoodPassphrase);
  open();
  const auto before = keyFileBytes();
  // The number is how many dialogs the flow shows before it acts: change has a warning and two
  // pass phrases, reset a warning, a typed word and a last question, rotate two warnings and a
  // typed word. With cancelAt 2 the first two are answered and the third is cancelled, which makes
  // nine runs in all.
  ASSERT_FALSE(before.empty());
  // Each flow is cancelled at each of its steps in turn.
  const std::vector<std::pair<QString, int>> flows = {
      {"encryption.change", 3}, {"encryption.reset", 3}, {"encryption.rotate", 3}};
  for (const auto& [button, steps] : flows) {
    for (int cancelAt = 0; cancelAt < steps; ++cancelAt) {
      SCOPED_TRACE(button.toStdString() + " step " + std::to_string(cancelAt));
      click(button);
      for (int step = 0; step < cancelAt; ++step) {
        QDialog* d = presenter_.current();
        ASSERT_NE(d, nullptr);
        // The dialog's class decides how it is answered. The last branch is for the first question
        // of the reset, which is none of the three special classes and is passed by its button
        // text.
        if (auto* ack = qobject_cast<AcknowledgeDialog*>(d)) {
          ack->checkbox()->setChecked(true);
          ack->continueButton()->click();
        } else if (auto* typed = qobject_cast<TypedConfirmDialog*>(d)) {
          // The placeholder holds the very word that the dialog wants, so the loop needs no word
          // for each flow.
          typed->field()->setText(typed->field()->placeholderText());
          typed->confirmButton()->click();
        } else if (qobject_cast<PassphraseDialog*>(d)) {
          answerPassphrase(kGoodPassphrase);
          // answerPassphrase() has already pumped, so the pump at the end of the loop is skipped.
          continue;
        } else {
          ASSERT_TRUE(presenter_.press("I understand, continue"));
        }
        pump();
      }
      QDialog* last = presenter_.current();
      ASSERT_NE(last, nullptr);
      // The last question of the reset is refused with "Go back" and the other dialogs with
      // "Cancel". press() answers false when there is no such button, so the second text is tried
      // only then.
      ASSERT_TRUE(presenter_.press("Cancel") || presenter_.press("Go back"));
      pump();
      EXPECT_EQ(presenter_.current(), nullptr);
    }
  }
  // Compared once, after all the runs, byte for byte. The check that `before` is not empty keeps
  // this from passing on two empty results.
  EXPECT_EQ(keyFileBytes(), before);
  EXPECT_EQ(pushedCount(), 1);  // no rotation page was opened
}

TEST_F(BackupEncryptionScreenTest, ResetNeedsThreeConfirmationsAndTheTypedWord) {
  keys_->setPassphrase(kGoodPassphrase);
  open();
  press("encryption.reset");
  EXPECT_EQ(presenter_.journal.back().title, "Reset encryption?");
  shot(presenter_.current(), QStringLiteral("encryption/reset_step1"), QSize());
  ASSERT_TRUE(presenter_.press("I understand, continue"));
  pump();
  auto* typed = qobject_cast<TypedConfirmDialog*>(presenter_.current());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(presenter_.journal.back().title, "Type RESET to confirm");
  EXPECT_TRUE(typed->field()->hasFocus());
  shot(typed, QStringLiteral("encryption/reset_typed_disabled"), QSize());
  // Each differs from the word in one way: case, an added character, or a space inside. None may
  // enable the button.
  for (const char* wrong : {"reset", "Reset", "RESET.", "RESETS", "RE SET"}) {
    typeWord(wrong);
    EXPECT_FALSE(typed->confirmButton()->isEnabled()) << wrong;
  }
  // Blanks and tabs around the word are ignored, unlike the space inside "RE SET" above.
  typeWord("  RESET \t");
  EXPECT_TRUE(typed->confirmButton()->isEnabled());
  shot(typed, QStringLiteral("encryption/reset_typed_enabled"), QSize());
  ASSERT_TRUE(presenter_.press("Continue"));
  pump();
  EXPECT_EQ(presenter_.journal.back().title, "Final confirmation");
  EXPECT_EQ(presenter_.journal.back().buttons, QStringList({"Go back", "Reset Now"}));
  shot(presenter_.current(), QStringLiteral("encryption/reset_final"), QSize());
  ASSERT_TRUE(presenter_.press("Reset Now"));
  pump();
  EXPECT_EQ(lastMessage(), "Encryption reset. Set a new passphrase to start fresh.");
  // The service is asked as well as the page, since the message and the banner alone would not
  // show that the set-up is really gone.
  EXPECT_FALSE(keys_->isConfigured());
  EXPECT_EQ(page_->condition(), EncryptionCondition::notConfigured);
}

TEST_F(BackupEncryptionScreenTest, RotateAsksTwoAcknowledgementsAndRotateBeforeOpeningTheRotationPage) {
  keys_->setPassphrase(kGoodPassphrase);
  open();
  press("encryption.rotate");
  EXPECT_EQ(presenter_.journal.back().title, "Rotate encryption key?");
  tick("encryption.rotateStep1.check");
  shot(presenter_.current(), QStringLiteral("encryption/rotate_step1"), QSize());
  ASSERT_TRUE(presenter_.press("Continue"));
  pump();
  EXPECT_EQ(presenter_.journal.back().title, "Interruption can leave a partial state");
  shot(presenter_.current(), QStringLiteral("encryption/rotate_step2_unticked"), QSize());
  tick("encryption.rotateStep2.check");
  ASSERT_TRUE(presenter_.press("Continue"));
  pump();
  EXPECT_EQ(presenter_.journal.back().title, "Type ROTATE to confirm");
  // The lower-case word is typed first for the picture of the disabled button; the exact word then
  // enables it, and "Begin Rotation" can be pressed.
  typeWord("rotate");
  shot(presenter_.current(), QStringLiteral("encryption/rotate_typed_disabled"), QSize());
  typeWord("ROTATE");
  shot(presenter_.current(), QStringLiteral("encryption/rotate_typed_enabled"), QSize());
  ASSERT_TRUE(presenter_.press("Begin Rotation"));
  pump();
  EXPECT_EQ(presenter_.pushedTitles.back(), "Rotating Encryption Key");
  // The rotation page asks for the pass phrase; cancelling closes it and
  // this page reloads with no rotation.
  EXPECT_EQ(presenter_.journal.back().title, "Confirm passphrase");
  ASSERT_TRUE(presenter_.press("Cancel"));
  pump();
  // The rotation page was pushed on top of this one, so a count of one means that it closed itself
  // when its pass phrase dialog was cancelled. No rotation had been started by then, hence no
  // banner.
  EXPECT_EQ(pushedCount(), 1);
  EXPECT_FALSE(shown("encryption.rotationBanner"));
}

TEST_F(BackupEncryptionScreenTest, StayUnlockedSwitchCachesOrWipesAndAFailedKeystoreShowsRed) {
  keys_->setPassphrase(kGoodPassphrase);
  open();
  auto* toggle = on<ToggleSwitch>("encryption.staySwitch");
  ASSERT_TRUE(toggle->isChecked());  // absent setting: on
  press("encryption.staySwitch");
  EXPECT_EQ(lastMessage(), "Background DEK rotation disabled. Service-scoped keystore wiped.");
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(ServiceScopedKeystore::readWithOutcome(protector_).material.has_value());
  // Off: the schedule's note says what that costs.
  seedSchedule(90, true, std::nullopt, std::nullopt);
  page_->refresh();
  pump();
  EXPECT_TRUE(shown("encryption.scheduleNote"));

  // A directory in place of the keystore file makes the next write fail, and the entry inside
  // keeps it from being empty. This works only after the switch was turned off: with the file
  // still there, creating the directories would throw.
  std::filesystem::create_directories(ServiceScopedKeystore::resolvePath() / "blocker");
  press("encryption.staySwitch");
  EXPECT_TRUE(lastMessage().startsWith("Failed to update policy: "));
  EXPECT_EQ(lastMessageKind(), MessageKind::error);
  shot(nullptr, QStringLiteral("encryption/page_policy_failed"));
  std::filesystem::remove_all(ServiceScopedKeystore::resolvePath());
  // The failed attempt leaves the switch showing on, so the first press turns it off and the
  // second turns it on again, this time with a keystore that can be written. The last message is
  // therefore the "enabled" one.
  press("encryption.staySwitch");
  press("encryption.staySwitch");
  EXPECT_TRUE(lastMessage().startsWith("Background DEK rotation enabled. The unlocked key is cached"));
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_TRUE(ServiceScopedKeystore::readWithOutcome(protector_).material.has_value());
}

TEST_F(BackupEncryptionScreenTest, ScheduleRowShowsTheNearestIntervalAndStoresWhatTheSwitchSays) {
  keys_->setPassphrase(kGoodPassphrase);
  struct Case {
    std::optional<std::int64_t> stored;  // none: no schedule row
    QString shownLabel;
    std::int64_t storedWhenOff;
    std::int64_t storedWhenOn;
  };
  // The nearest interval is shown: 120 is 30 days from 90 and 60 from 180, so 90. At equal
  // distance the longer one wins: 135 lies 45 from both 90 and 180 and gives 180. Anything above
  // the range gives 365, while 0 or no schedule gives the default of 90.
  const std::vector<Case> cases = {
      {45, "60 days", 45, 60},   {120, "90 days (recommended)", 120, 90}, {135, "180 days", 135, 180},
      {1000, "365 days", 1000, 365}, {0, "90 days (recommended)", 90, 90},
      {std::nullopt, "90 days (recommended)", 90, 90},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "none");
    if (c.stored) seedSchedule(*c.stored, true, std::nullopt, std::nullopt);
    else db_.setDekRotationSchedule({});
    page_->refresh();
    pump();
    auto* toggle = on<ToggleSwitch>("encryption.scheduleSwitch");
    if (c.stored) {
      ASSERT_TRUE(toggle->isChecked());
      EXPECT_EQ(on<QComboBox>("encryption.interval")->currentText(), c.shownLabel);
      // Showing a rounded interval must not change the stored one: with 45 stored the list reads
      // 60 days, yet switching off still writes 45. A stored 0 is the exception and becomes 90.
      press("encryption.scheduleSwitch");  // off: keeps the stored interval
      EXPECT_EQ(db_.getDekRotationSchedule().days, c.storedWhenOff);
      EXPECT_FALSE(db_.getDekRotationSchedule().enabled);
      EXPECT_FALSE(shown("encryption.scheduleSettings"));
    }
    // Switching on writes what the list shows, so 45 becomes 60 here. The list keeps its choice
    // while its settings are hidden.
    press("encryption.scheduleSwitch");  // on: the shown interval
    EXPECT_EQ(db_.getDekRotationSchedule().days, c.storedWhenOn);
    EXPECT_TRUE(db_.getDekRotationSchedule().enabled);
    EXPECT_EQ(on<QComboBox>("encryption.interval")->currentText(), intervalLabel(static_cast<int>(c.storedWhenOn)));
  }
  // The drop-down stores its choice.
  auto* combo = on<QComboBox>("encryption.interval");
  combo->setCurrentIndex(combo->findData(180));
  // Setting the index in code does not emit activated(), which Qt keeps for a choice made by the
  // user, so the signal is sent by hand. The items carry their number of days as data, which is
  // how 180 is found.
  emit combo->activated(combo->findData(180));
  pump();
  EXPECT_EQ(db_.getDekRotationSchedule().days, 180);
}

TEST_F(BackupEncryptionScreenTest, ScheduleStatusLineReadsDueNowAndRelativeTimes) {
  keys_->setPassphrase(kGoodPassphrase);
  struct Case {
    std::optional<SystemTime> last;
    std::optional<SystemTime> next;
    QString line;
  };
  const auto s = [this](std::int64_t seconds) { return fixedNow_ + std::chrono::seconds(seconds); };
  // A next time equal to now already counts as due. Units are rounded down: 30 seconds ahead reads
  // "in 0 minutes" and 25 hours "in 1 day". A count of one takes the singular, as in "1 hour ago".
  const std::vector<Case> cases = {
      {std::nullopt, s(0), "Last rotation: Never  •  Next rotation: Due now"},
      {s(-3 * 86400), s(30), "Last rotation: 3 days ago  •  Next rotation: in 0 minutes"},
      {s(-3600), s(25 * 3600), "Last rotation: 1 hour ago  •  Next rotation: in 1 day"},
  };
  open();
  for (const Case& c : cases) {
    DekRotationSchedule row;
    row.days = 90;
    row.enabled = true;
    if (c.last) row.lastCompletedAt = utcIsoString(*c.last);
    if (c.next) row.nextDueAt = utcIsoString(*c.next);
    db_.setDekRotationSchedule(row);
    page_->refresh();
    pump();
    EXPECT_EQ(on<QLabel>("encryption.scheduleLine")->text(), c.line);
  }
  shot(nullptr, QStringLiteral("encryption/page_schedule"));
}

TEST_F(BackupEncryptionScreenTest, ClosingThePageDuringAnUnlockShowsNothingAfterwards) {
  keys_->setPassphrase(kGoodPassphrase);
  keys_->lock();
  open();
  press("encryption.unlock");
  auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
  ASSERT_NE(dialog, nullptr);
  dialog->field()->setText(kGoodPassphrase);
  // No pump after the click, so the unlock has started but its result has not reached the page
  // when the page is closed.
  QTest::mouseClick(dialog->findChild<QPushButton*>("passphrase.submit"), Qt::LeftButton);
  ASSERT_TRUE(page_->busy());  // the unlock is under way
  // Counted before the page closes and compared after the pump, so that a late success message
  // would be noticed.
  const std::size_t before = presenter_.messages.size();
  ASSERT_TRUE(app().pageHost().pop());
  pump();
  // Closing the page does not cancel the call; only its report is dropped. The service must
  // therefore be unlocked although nothing was shown.
  EXPECT_TRUE(keys_->isUnlocked());  // the call completed
  EXPECT_EQ(presenter_.messages.size(), before);
}

}  // namespace
}  // namespace corvane::ui::testing
