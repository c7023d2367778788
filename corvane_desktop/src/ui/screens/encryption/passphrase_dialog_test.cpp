// The pass-phrase dialog: its refusals (no trimming), both modes' fields,
// labels and strength bar, Enter, the error cleared by any change of a
// field, the reveal buttons, and what the caller hears.
#include <QtTest/QTest>
#include <QtWidgets/QLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "ui/screens/encryption/encryption_test_fixture.h"
#include "ui/screens/encryption/passphrase_dialog.h"

namespace corvane::ui::testing {
namespace {

// The rows near the limit fix the order of the checks. "abcdefghijk " has 12 units with its blank,
// so it passes the length check and fails on the comparison; two empty texts match but are
// reported as too short. Eleven blanks and an "a" make 12 and are accepted.
TEST(PassphraseRefusalTest, RefusesByModeWithoutTrimming) {
  struct Case {
    PassphraseDialogMode mode;
    QString passphrase;
    QString confirmation;
    std::optional<QString> refusal;
  };
  const QString tooShort = QStringLiteral("Passphrase must be at least 12 characters.");
  const QString mismatch = QStringLiteral("Passphrases do not match.");
  const std::vector<Case> cases = {
      {PassphraseDialogMode::setNew, "abcdefghijk", "abcdefghijk", tooShort},            // 11, matching
      {PassphraseDialogMode::setNew, "abcdefghijkl", "abcdefghijkl", std::nullopt},      // 12, matching
      {PassphraseDialogMode::setNew, "Correct Horse Battery", "correct horse battery", mismatch},
      {PassphraseDialogMode::setNew, "abcdefghijk ", "abcdefghijk", mismatch},           // trailing blank kept
      {PassphraseDialogMode::setNew, "           a", "           a", std::nullopt},      // blanks count
      {PassphraseDialogMode::setNew, "", "", tooShort},
      {PassphraseDialogMode::unlock, "", "", QStringLiteral("Enter your passphrase.")},
      {PassphraseDialogMode::unlock, "x", "", std::nullopt},
      {PassphraseDialogMode::unlock, " ", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The passphrase is printed on failure to show which row of the table broke.
    EXPECT_EQ(passphraseRefusal(c.mode, c.passphrase, c.confirmation), c.refusal) << c.passphrase.toStdString();
  }
}

// Opens the dialog through askPassphrase instead of constructing it, so the tests cover the
// callback path as well as the widgets.
class PassphraseDialogTest : public EncryptionPagesTest {
 protected:
  void SetUp() override {
    EncryptionPagesTest::SetUp();
    startEncryptionApp();
  }
  PassphraseDialog* open(PassphraseDialogMode mode) {
    // Cleared for each opening, because some tests open the dialog twice and must not see the
    // first answer again.
    answered_ = false;
    answer_.reset();
    askPassphrase(presenter_,
                  {mode, mode == PassphraseDialogMode::setNew ? "Set Encryption Passphrase" : "Unlock Encryption",
                   "Pick a strong passphrase. It will be used to derive the key that encrypts every backup on this "
                   "machine. Write it down somewhere safe — if you lose it, your data cannot be recovered.",
                   mode == PassphraseDialogMode::setNew ? "Save Passphrase" : "Unlock"},
                  [this](std::optional<QString> text) {
                    answered_ = true;
                    answer_ = std::move(text);
                  });
    pump();
    // Gives null if the presenter's current dialog is of another class, so each test asserts the
    // pointer before using it.
    return qobject_cast<PassphraseDialog*>(presenter_.current());
  }
  void type(QLineEdit* field, const QString& text) {
    QTest::keyClicks(field, text);
    pump();
  }

  // Two members are needed because a cancel also leaves answer_ empty: answered_ tells "heard
  // nothing yet" from "heard that there is no passphrase".
  bool answered_ = false;
  std::optional<QString> answer_;
};

// The journal entry describes the dialog as it was presented; the field checks after it go to the
// live widgets.
TEST_F(PassphraseDialogTest, SetNewShowsBothFieldsAndRatesAtFourStrengths) {
  PassphraseDialog* dialog = open(PassphraseDialogMode::setNew);
  ASSERT_NE(dialog, nullptr);
  const DialogRecord& record = presenter_.journal.back();
  EXPECT_EQ(record.title, "Set Encryption Passphrase");
  EXPECT_TRUE(record.labels.contains("New passphrase"));
  EXPECT_TRUE(record.labels.contains("Confirm passphrase"));
  EXPECT_EQ(record.buttons, QStringList({"Cancel", "Save Passphrase"}));
  EXPECT_EQ(record.enabled, std::vector<bool>({true, true}));
  EXPECT_EQ(dialog->field()->placeholderText(), "At least 12 characters");
  EXPECT_TRUE(dialog->confirmField()->placeholderText().isEmpty());
  EXPECT_EQ(dialog->field()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog->confirmField()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(dialog->field()->hasFocus());

  struct Level {
    QString text;
    QString label;
    double fill;
    QString shotName;
  };
  // The rating is separate from the length rule: "abcdefgh1" has 9 characters and rates Moderate,
  // though a submit would refuse it as shorter than 12.
  const std::vector<Level> levels = {
      {"", "—", 0.0, "empty"},
      {"abc", "Weak", 0.33, "weak"},
      {"abcdefgh1", "Moderate", 0.66, "moderate"},
      {"Abcdefgh1234!xyz", "Strong", 1.0, "strong"},
  };
  for (const Level& level : levels) {
    // setText raises textChanged just as typing does, which is what moves the meter.
    dialog->field()->setText(level.text);
    pump();
    EXPECT_EQ(dialog->meter()->label(), level.label);
    EXPECT_DOUBLE_EQ(dialog->meter()->fill(), level.fill);
    shot(dialog, QStringLiteral("encryption/passphrase_set_new_") + level.shotName, QSize());
  }
}

TEST_F(PassphraseDialogTest, SetNewEnterMovesOnThenSubmitsAndRefusalsShowUntilAFieldChanges) {
  PassphraseDialog* dialog = open(PassphraseDialogMode::setNew);
  ASSERT_NE(dialog, nullptr);
  // Eleven characters, one too few. Enter in this field only moves the focus and checks nothing,
  // so no error may show yet.
  type(dialog->field(), "abcdefghijk");
  QTest::keyClick(dialog->field(), Qt::Key_Return);
  pump();
  EXPECT_FALSE(answered_);
  EXPECT_TRUE(dialog->confirmField()->hasFocus());
  EXPECT_TRUE(dialog->errorText().isEmpty());

  // The same text again, so the entries match and length is the only reason left for a refusal.
  type(dialog->confirmField(), "abcdefghijk");
  QTest::keyClick(dialog->confirmField(), Qt::Key_Return);
  pump();
  EXPECT_FALSE(answered_);
  EXPECT_EQ(dialog->errorText(), "Passphrase must be at least 12 characters.");
  shot(dialog, QStringLiteral("encryption/passphrase_set_new_error"), QSize());

  // Moving the cursor alone clears the error.
  QTest::keyClick(dialog->confirmField(), Qt::Key_Left);
  pump();
  EXPECT_TRUE(dialog->errorText().isEmpty());

  // A trailing blank is part of the pass phrase.
  dialog->field()->setText("abcdefghijk ");
  dialog->confirmField()->setText("abcdefghijk");
  // Submits through the button this time; the first text is now 12 units long, so the mismatch is
  // what gets reported.
  ASSERT_TRUE(presenter_.press("Save Passphrase"));
  pump();
  EXPECT_EQ(dialog->errorText(), "Passphrases do not match.");
  // A selection change in the other field clears it too.
  dialog->field()->selectAll();
  pump();
  EXPECT_TRUE(dialog->errorText().isEmpty());

  // Now both fields hold the same 12 units, and the answer must come back with its trailing blank.
  dialog->confirmField()->setText("abcdefghijk ");
  QTest::keyClick(dialog->confirmField(), Qt::Key_Return);
  pump();
  ASSERT_TRUE(answered_);
  EXPECT_EQ(answer_, QString("abcdefghijk "));
}

// Without a confirmation field, Enter in the only field submits at once. The empty text is refused
// and the dialog stays open, so the same instance then takes "x".
TEST_F(PassphraseDialogTest, UnlockTakesAnyNonEmptyTextOnEnterAndRefusesAnEmptyOne) {
  PassphraseDialog* dialog = open(PassphraseDialogMode::unlock);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->confirmField(), nullptr);
  EXPECT_EQ(dialog->meter(), nullptr);
  EXPECT_TRUE(presenter_.journal.back().labels.contains("Passphrase"));
  EXPECT_TRUE(dialog->field()->placeholderText().isEmpty());
  shot(dialog, QStringLiteral("encryption/passphrase_unlock"), QSize());

  QTest::keyClick(dialog->field(), Qt::Key_Return);
  pump();
  EXPECT_FALSE(answered_);
  EXPECT_EQ(dialog->errorText(), "Enter your passphrase.");
  shot(dialog, QStringLiteral("encryption/passphrase_unlock_error"), QSize());
  // One character is enough both to clear the error and to pass the check.
  type(dialog->field(), "x");
  EXPECT_TRUE(dialog->errorText().isEmpty());
  QTest::keyClick(dialog->field(), Qt::Key_Return);
  pump();
  ASSERT_TRUE(answered_);
  EXPECT_EQ(answer_, QString("x"));
}

// The error line keeps its room while hidden: a refusal shows it without
// moving the buttons or growing the dialog under the pointer.
TEST_F(PassphraseDialogTest, ARefusalShowsItsLineWithoutMovingTheButtons) {
  // Both modes are tried because the confirmation and the meter make the `setNew` column taller.
  for (PassphraseDialogMode mode : {PassphraseDialogMode::unlock, PassphraseDialogMode::setNew}) {
    SCOPED_TRACE(mode == PassphraseDialogMode::unlock ? "unlock" : "set new");
    PassphraseDialog* dialog = open(mode);
    ASSERT_NE(dialog, nullptr);
    dialog->show();
    // Settles the size before anything is measured; otherwise a late first layout could look like
    // a move caused by the error.
    dialog->adjustSize();
    pump();
    auto* submit = dialog->findChild<QPushButton*>(QStringLiteral("passphrase.submit"));
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("passphrase.cancel"));
    ASSERT_TRUE(submit && cancel);
    // Positions are taken relative to the dialog, so a move of the window itself does not count.
    const QRect submitBefore(submit->mapTo(dialog, QPoint(0, 0)), submit->size());
    const QRect cancelBefore(cancel->mapTo(dialog, QPoint(0, 0)), cancel->size());
    const QSize sizeBefore = dialog->size();
    submit->click();  // empty: refused
    pump();
    ASSERT_FALSE(dialog->errorText().isEmpty());
    // Forces any layout change still pending after the refusal, so that a shift would show up in
    // the comparisons below.
    dialog->layout()->activate();
    pump();
    EXPECT_EQ(QRect(submit->mapTo(dialog, QPoint(0, 0)), submit->size()), submitBefore);
    EXPECT_EQ(QRect(cancel->mapTo(dialog, QPoint(0, 0)), cancel->size()), cancelBefore);
    EXPECT_EQ(dialog->size(), sizeBefore);
    // Ends this dialog so that the next mode opens its own.
    dialog->reject();
    pump();
  }
}

TEST_F(PassphraseDialogTest, RevealButtonsShowAndHideEachFieldOnItsOwn) {
  PassphraseDialog* dialog = open(PassphraseDialogMode::setNew);
  ASSERT_NE(dialog, nullptr);
  // The buttons have no accessor and are found by the object names the dialog gives them, so
  // renaming one there breaks this lookup.
  auto* reveal = dialog->findChild<QToolButton*>("passphrase.reveal");
  auto* confirmReveal = dialog->findChild<QToolButton*>("passphrase.confirmReveal");
  ASSERT_NE(reveal, nullptr);
  ASSERT_NE(confirmReveal, nullptr);
  EXPECT_EQ(reveal->toolTip(), "Show");
  QTest::mouseClick(reveal, Qt::LeftButton);
  EXPECT_EQ(dialog->field()->echoMode(), QLineEdit::Normal);
  // Each button holds its own field; revealing the first must leave the confirmation hidden.
  EXPECT_EQ(dialog->confirmField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(reveal->toolTip(), "Hide");
  QTest::mouseClick(reveal, Qt::LeftButton);
  EXPECT_EQ(dialog->field()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(reveal->toolTip(), "Show");
  QTest::mouseClick(confirmReveal, Qt::LeftButton);
  EXPECT_EQ(dialog->confirmField()->echoMode(), QLineEdit::Normal);
}

TEST_F(PassphraseDialogTest, CancelAndEscapeAnswerNothing) {
  PassphraseDialog* dialog = open(PassphraseDialogMode::unlock);
  ASSERT_NE(dialog, nullptr);
  // Text is typed first to show that a cancel does not pass it on.
  type(dialog->field(), "secret words");
  ASSERT_TRUE(presenter_.press("Cancel"));
  pump();
  EXPECT_TRUE(answered_);
  EXPECT_FALSE(answer_.has_value());

  // open() resets answered_, so the checks below prove that Escape itself was reported and not the
  // earlier Cancel.
  dialog = open(PassphraseDialogMode::setNew);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(presenter_.pressEscape());
  pump();
  EXPECT_TRUE(answered_);
  EXPECT_FALSE(answer_.has_value());
}

}  // namespace
}  // namespace corvane::ui::testing
