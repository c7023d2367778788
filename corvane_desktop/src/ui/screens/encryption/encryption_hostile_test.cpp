// The encryption pages against a hurried or careless user: a second click
// on an action whose first click is still running starts nothing; a page
// closed while any of its awaited calls runs shows nothing afterwards; a pass
// phrase far past a line edit's usual limit is kept whole; audit rows holding
// bytes that are not UTF-8 show and export as valid text.
#include <QtCore/QStringDecoder>
#include <QtTest/QTest>

#include <fstream>

#include "ui/screens/encryption/audit_event_card.h"
#include "ui/screens/encryption/backup_encryption_screen.h"
#include "ui/screens/encryption/confirm_dialogs.h"
#include "ui/screens/encryption/dek_rotation_screen.h"
#include "ui/screens/encryption/encryption_audit_log_screen.h"
#include "ui/screens/encryption/encryption_test_fixture.h"
#include "ui/screens/encryption/passphrase_dialog.h"

namespace corvane::ui::testing {
namespace {

// Fixture for tests that act in the gap between a click and the worker's answer. clickNow and
// answerNow return without pumping, so the call they start is still running when the test makes
// its next move; the test calls pump() itself when that call may finish. openPage does pump, so a
// test begins from a page that has had its chance to load.
class EncryptionHostileTest : public EncryptionPagesTest {
 protected:
  void SetUp() override {
    EncryptionPagesTest::SetUp();
    startEncryptionApp();
  }
  // page_ is replaced on each call. The tests pop the page at the end of a round and don't touch
  // page_ again until the next openPage.
  BackupEncryptionScreen* openPage() {
    page_ = openBackupEncryption(app().pages());
    pump();
    return page_;
  }
  // Clicks without letting any worker run.
  void clickNow(QWidget* page, const QString& name) {
    auto* button = page->findChild<QAbstractButton*>(name);
    // A failed ASSERT leaves only this helper, not the test that called it, so a caller that must
    // stop has to check HasFatalFailure() itself.
    ASSERT_NE(button, nullptr) << name.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
  }
  // Answers the pass-phrase dialog on top without letting any worker run.
  void answerNow(const QString& text) {
    auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
    ASSERT_NE(dialog, nullptr);
    dialog->field()->setText(text);
    // A prompt for an existing passphrase may have no second field, so the same helper answers
    // both kinds of dialog.
    if (dialog->confirmField()) dialog->confirmField()->setText(text);
    QTest::mouseClick(dialog->findChild<QPushButton*>("passphrase.submit"), Qt::LeftButton);
  }
  int auditEventsOf(const std::string& type) {
    int n = 0;
    for (const auto& e : audit_.recent()) n += e.eventTypeName == type;
    return n;
  }
  std::filesystem::path writeFile(const std::string& name, const std::string& text) {
    const auto path = scratch_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  BackupEncryptionScreen* page_ = nullptr;
};

// Each case picks a check that a second run would spoil. Two locks would leave two "lock" events,
// a second toggle would put either switch back where it started, and a second import would ask for
// a second file. The two clicks come with no pump between them.
TEST_F(EncryptionHostileTest, ASecondClickWhileTheFirstRunsStartsNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    QString button;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"lock", [this] { keys_->setPassphrase(kGoodPassphrase); }, "encryption.lock",
       [this] { EXPECT_EQ(auditEventsOf("lock"), 1); }},
      {"stay unlocked", [this] { keys_->setPassphrase(kGoodPassphrase); }, "encryption.staySwitch",
       [this] { EXPECT_FALSE(keys_->isBackgroundRotationAllowed()); }},
      {"schedule", [this] { keys_->setPassphrase(kGoodPassphrase); }, "encryption.scheduleSwitch",
       [this] { EXPECT_TRUE(db_.getDekRotationSchedule().enabled); }},
      {"import",
       [this] {
         // A plaintext manifest: the read is followed by a refusal.
         const auto path = QString::fromStdString(writeFile("plain.json", R"({"files":[]})").string());
         // Two answers are queued so that a wrongly opened second picker would also be answered
         // and show up as a second title, not stall for want of a file.
         presenter_.pickerAnswers = {path, path};
       },
       "encryption.import", [this] { EXPECT_EQ(presenter_.pickerTitles.size(), 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one key service, database and presenter, so the state that an earlier case
    // changed is put back first. The "stay unlocked" case needs its setting on, as it expects one
    // click to turn it off.
    keys_->factoryReset();
    db_.setDekRotationSchedule({});
    db_.saveSetting("allow_background_dek_rotation", "1");
    presenter_.pickerTitles.clear();
    c.arrange();
    openPage();
    // Cleared only after arrange and openPage, so the count in the "lock" case covers the clicks
    // alone and not the set-up.
    audit_.clear();
    const std::size_t messages = presenter_.messages.size();
    clickNow(page_, c.button);
    // Proves that the first action is still running when the second click lands; otherwise the
    // case would show nothing about overlapping clicks.
    EXPECT_TRUE(page_->busy());
    clickNow(page_, c.button);
    pump();
    EXPECT_FALSE(page_->busy());
    EXPECT_LE(presenter_.messages.size(), messages + 1);  // one outcome told, not two
    c.check();
    ASSERT_TRUE(app().pageHost().pop());
    pump();
  }
}

// Each start function leaves one call under way and returns the page that awaits it. The loop then
// pops that page before pumping, so the result arrives when there is no page left to show it. A
// null return means the case never reached its call.
TEST_F(EncryptionHostileTest, APageClosedDuringEachAwaitedCallShowsNothingAfterwards) {
  struct Case {
    const char* name;
    // Whether a passphrase is set before start runs. Setting one also leaves the keys unlocked,
    // which is why the "unlock" case locks them first.
    bool configured;
    // Starts the call and answers its dialogs; no worker has run yet.
    std::function<QWidget*()> start;
  };
  const auto plain = [this] { return writeFile("plain.json", R"({"files":[]})"); };
  const std::vector<Case> cases = {
      {"reload", true, [this]() -> QWidget* { return openBackupEncryption(app().pages()); }},
      {"set passphrase", false,
       [this]() -> QWidget* {
         openPage();
         clickNow(page_, "encryption.set");
         answerNow(kGoodPassphrase);
         return page_;
       }},
      {"unlock", true,
       [this]() -> QWidget* {
         keys_->lock();
         openPage();
         clickNow(page_, "encryption.unlock");
         answerNow(kGoodPassphrase);
         return page_;
       }},
      {"lock", true,
       [this]() -> QWidget* {
         openPage();
         clickNow(page_, "encryption.lock");
         return page_;
       }},
      {"stay unlocked", true,
       [this]() -> QWidget* {
         openPage();
         clickNow(page_, "encryption.staySwitch");
         return page_;
       }},
      {"schedule", true,
       [this]() -> QWidget* {
         openPage();
         clickNow(page_, "encryption.scheduleSwitch");
         return page_;
       }},
      {"import read", false,
       [this, plain]() -> QWidget* {
         // Queued before the click, because the picker is asked for while the click is being
         // handled.
         presenter_.pickerAnswers.push_back(QString::fromStdString(plain().string()));
         openPage();
         clickNow(page_, "encryption.import");
         return page_;
       }},
      {"audit reload", true, [this]() -> QWidget* { return openEncryptionAuditLog(app().pages()); }},
      {"audit export", true,
       [this]() -> QWidget* {
         auto* log = openEncryptionAuditLog(app().pages());
         // Lets the log's own reload finish, so that the export is the call still running when the
         // page closes.
         pump();
         presenter_.pickerAnswers.push_back(QString::fromStdString((scratch_ / "out.csv").string()));
         clickNow(log, "audit.export");
         return log;
       }},
      {"audit wipe", true,
       [this]() -> QWidget* {
         auto* log = openEncryptionAuditLog(app().pages());
         pump();
         clickNow(log, "audit.clear");
         presenter_.press("I understand, continue");
         auto* typed = qobject_cast<TypedConfirmDialog*>(presenter_.current());
         // Returning null makes the loop fail with the case's name instead of crashing on a
         // missing dialog.
         if (!typed) return nullptr;
         typed->field()->setText("CLEAR");
         typed->confirmButton()->click();
         presenter_.press("Wipe Log");
         return log;
       }},
      {"rotation abort", true,
       [this]() -> QWidget* {
         auto* rotation = openDekRotation(app().pages());
         pump();
         // A wrong passphrase is the way to the page's error state, from which
         // "rotation.abortRevert" is clicked. The right passphrase then starts the abort, and that
         // is the call left running.
         answerNow("not the passphrase");
         pump();
         if (!rotation->error()) return nullptr;
         clickNow(rotation, "rotation.abortRevert");
         answerNow(kGoodPassphrase);
         return rotation;
       }},
      {"rotation start", true,
       [this]() -> QWidget* {
         auto* rotation = openDekRotation(app().pages());
         pump();
         answerNow(kGoodPassphrase);
         return rotation;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (keys_->isConfigured()) keys_->factoryReset();
    if (c.configured) keys_->setPassphrase(kGoodPassphrase);
    QWidget* page = c.start();
    ASSERT_NE(page, nullptr);
    // A failed ASSERT inside start's helpers returns only from the helper, so the test must stop
    // here by itself.
    if (HasFatalFailure()) return;
    // Counted after start, since the dialogs it answered belong to the set-up. Only what appears
    // after the pop counts against the page.
    const std::size_t messages = presenter_.messages.size();
    const std::size_t dialogs = presenter_.journal.size();
    ASSERT_TRUE(app().pageHost().pop());
    pump();
    EXPECT_EQ(presenter_.messages.size(), messages);
    EXPECT_EQ(presenter_.journal.size(), dialogs);
    EXPECT_EQ(presenter_.current(), nullptr);
    EXPECT_EQ(pushedCount(), 0);
    // Closing the page need not stop the work it began, so a rotation may be active by now. It is
    // aborted so that the next case starts without one.
    if (rotation_->status().active) rotation_->abort(kGoodPassphrase);
  }
}

// One repeat is 11 UTF-16 units, as the key emoji takes two, so the loop stops after 3,637 repeats
// at 40,007 units.
TEST_F(EncryptionHostileTest, AVeryLongPassphraseIsKeptWhole) {
  // Far past the 32,767 units a line edit keeps by default, with letters
  // outside ASCII and outside the basic plane.
  QString passphrase;
  while (passphrase.size() < 40000) passphrase += QStringLiteral("ü日🔑 horse ");
  openPage();
  clickNow(page_, "encryption.set");
  auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
  ASSERT_NE(dialog, nullptr);
  dialog->field()->setText(passphrase);
  dialog->confirmField()->setText(passphrase);
  EXPECT_EQ(dialog->field()->text(), passphrase);
  QTest::mouseClick(dialog->findChild<QPushButton*>("passphrase.submit"), Qt::LeftButton);
  pump();
  ASSERT_EQ(page_->condition(), EncryptionCondition::unlocked) << lastMessage().toStdString();
  // Locked first so that the unlock below has to work from the passphrase and not from a key still
  // held.
  keys_->lock();
  // What the user keeps (or types at the command line) opens it.
  EXPECT_NO_THROW(keys_->unlock(passphrase.toStdString()));
  keys_->lock();
  // The first 32,767 units are 2,978 whole repeats plus 9 units, ending in "hors". The cut splits
  // no surrogate pair, so the refusal shows that the tail of the passphrase counts.
  EXPECT_ANY_THROW(keys_->unlock(passphrase.left(32767).toStdString()));
}

TEST_F(EncryptionHostileTest, AuditRowsThatAreNotUtf8ShowAndExportAsValidText) {
  // A hex escape swallows every hex digit after it. The characters that follow the escapes here,
  // such as "r" and the space, are not hex digits; a letter from a to f there would change the
  // byte.
  const std::string bad = "path C:\\Users\\J\xF6rg\\\xFF\xFE end";
  // Between them the two rows put invalid bytes into each of the four arguments: the first and
  // third here, the second and fourth below.
  db_.appendEncryptionAuditEvent(bad, "unlock", std::string("{\"path\":\"") + "\xC3\x28" + "\"}", "failure");
  db_.appendEncryptionAuditEvent("fine", std::string("odd\xFFtype"), R"({"k":"v"})", std::string("succ\xE9ss"));
  auto* log = openEncryptionAuditLog(app().pages());
  pump();
  ASSERT_EQ(log->entries().size(), 2u);
  const auto cards = log->findChildren<AuditEventCard*>();
  ASSERT_EQ(cards.size(), 2);
  for (auto* card : cards) {
    QTest::mouseClick(card, Qt::LeftButton);
    pump();
    EXPECT_TRUE(card->isOpen());
  }
  bool sawDetail = false;
  // Any card may hold the path, so the test doesn't depend on the order of the cards. The text
  // looked for stops before the first invalid byte, which leaves open how that byte is shown.
  for (auto* card : cards) sawDetail |= card->detailShown().contains(QStringLiteral("C:\\Users\\J"));
  EXPECT_TRUE(sawDetail);

  const auto target = scratch_ / "audit.csv";
  presenter_.pickerAnswers.push_back(QString::fromStdString(target.string()));
  clickNow(log, "audit.export");
  pump();
  EXPECT_EQ(lastMessageKind(), MessageKind::success) << lastMessage().toStdString();
  std::ifstream in(target, std::ios::binary);
  const std::string csv(std::istreambuf_iterator<char>(in), {});
  QStringDecoder utf8(QStringDecoder::Utf8);
  // The decoder does its work when its result is converted to QString, so this line must come
  // before hasError() is asked.
  const QString text = utf8(QByteArray::fromStdString(csv));
  EXPECT_FALSE(utf8.hasError()) << "the export is not valid UTF-8";
  EXPECT_TRUE(text.contains(QStringLiteral("path C:\\Users\\J"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("odd"))) << text.toStdString();
}

}  // namespace
}  // namespace corvane::ui::testing
