// The key rotation page over the real key and rotation services: cancel at
// the pass phrase, zero manifests completing and closing 1200 ms later, and
// a refused start that halts, with a failed abort shown after it.
#include <QtTest/QTest>
#include <QtWidgets/QProgressBar>

#include "ui/screens/encryption/dek_rotation_screen.h"
#include "ui/screens/encryption/encryption_test_fixture.h"
#include "ui/screens/encryption/passphrase_dialog.h"

namespace corvane::ui::testing {
namespace {

// Drives the page through its dialogs: open() pushes it, answer() types into the pass phrase
// dialog on top, and the tests then read the page's widgets. Once closed_ is true they no longer
// touch page_, only the flag and the services.
class DekRotationScreenTest : public EncryptionPagesTest {
 protected:
  void SetUp() override {
    EncryptionPagesTest::SetUp();
    // The base SetUp has to run first, as keys_ is used here. This phrase is the one answer() must
    // give for a rotation to begin.
    keys_->setPassphrase(kGoodPassphrase);
    startEncryptionApp();
  }
  DekRotationScreen* open() {
    // Reset before the push, because the callback below is what sets it. That callback holds the
    // fixture's this pointer.
    closed_ = false;
    page_ = openDekRotation(app().pages(), [this] { closed_ = true; });
    // The page asks for the pass phrase only after its first frame, so the dialog exists once this
    // pump has run.
    pump();
    return page_;
  }
  // Serves both the dialog that starts a rotation and the one that confirms an abort. A failed
  // ASSERT here leaves only this helper, and the calling test goes on.
  void answer(const QString& text) {
    auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
    ASSERT_NE(dialog, nullptr);
    dialog->field()->setText(text);
    dialog->findChild<QPushButton*>("passphrase.submit")->click();
    pump();
  }
  QString bannerTitle() const { return page_->findChild<QLabel*>("rotation.banner.title")->text(); }

  DekRotationScreen* page_ = nullptr;
  bool closed_ = false;
};

TEST_F(DekRotationScreenTest, CancellingThePassphraseClosesThePageWithNothingBegun) {
  open();
  EXPECT_EQ(presenter_.journal.back().title, "Confirm passphrase");
  EXPECT_FALSE(app().pageHost().findChild<QWidget*>("appBar.back")->isVisible());
  shot(nullptr, QStringLiteral("encryption/rotation_preparing"));
  ASSERT_TRUE(presenter_.press("Cancel"));
  pump();
  EXPECT_TRUE(closed_);
  EXPECT_FALSE(rotation_->status().active);
  EXPECT_FALSE(keys_->previousDek().has_value());
}

TEST_F(DekRotationScreenTest, ZeroManifestsCompleteAtOnceAndCloseAfterTheDelay) {
  open();
  answer(kGoodPassphrase);
  EXPECT_TRUE(page_->complete());
  EXPECT_EQ(page_->findChild<QLabel*>("rotation.manifestLine")->text(), "Manifest 0 of 0");
  EXPECT_EQ(page_->findChild<QProgressBar*>("rotation.overall")->value(), 0);
  EXPECT_EQ(bannerTitle(), "Rotation complete");
  EXPECT_EQ(lastMessage(), "Encryption key rotated. All chunks now under the new key.");
  EXPECT_TRUE(page_->findChild<QPushButton*>("rotation.done")->isVisibleTo(page_));
  EXPECT_FALSE(page_->findChild<QLabel*>("rotation.otherDevices")->isVisibleTo(page_));
  shot(nullptr, QStringLiteral("encryption/rotation_complete"));
  // 1100 ms is 100 ms short of kCloseDelay, so the page must still be open; the next 100 ms reach
  // 1200 exactly.
  advance(std::chrono::milliseconds(1100));
  EXPECT_FALSE(closed_);
  advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(closed_);
}

// Another device's sets, whether their owner is known or not, are left out
// of the rotation, and the page says so; this machine's own set (one made
// here before the device was registered, without an owner) is not counted.
TEST_F(DekRotationScreenTest, ThePageSaysHowManySetsOfOtherDevicesWereLeftOut) {
  // Of the three sets, "own" has neither an owner nor the mirror mark and counts as local;
  // "theirs" and "unknown" are mirrors, which gives the 2 in the line below.
  db_.saveSetting("device_id", "device-here");
  db_.saveBackupSet(BackupSet({.id = "own", .name = "Mine"}));
  db_.saveBackupSet(
      BackupSet({.id = "theirs", .name = "Theirs", .owningDeviceId = "device-there", .isRemoteMirror = true}));
  db_.saveBackupSet(BackupSet({.id = "unknown", .name = "Unknown", .isRemoteMirror = true}));
  open();
  answer(kGoodPassphrase);
  EXPECT_TRUE(page_->complete());
  const QLabel* line = page_->findChild<QLabel*>("rotation.otherDevices");
  EXPECT_TRUE(line->isVisibleTo(page_));
  EXPECT_EQ(line->text(), "2 sets of other devices left out: they stay under their owners' keys.");
  shot(nullptr, QStringLiteral("encryption/rotation_other_devices"));
}

TEST_F(DekRotationScreenTest, AWrongPassphraseHaltsAndAFailedAbortSaysWhy) {
  open();
  answer("not the passphrase");
  ASSERT_TRUE(page_->error().has_value());
  EXPECT_EQ(bannerTitle(), "Rotation halted");
  EXPECT_TRUE(page_->findChild<QPushButton*>("rotation.abortRevert")->isVisibleTo(page_));
  EXPECT_TRUE(page_->findChild<QPushButton*>("rotation.resumeLater")->isVisibleTo(page_));
  EXPECT_FALSE(page_->findChild<QPushButton*>("rotation.abort")->isVisibleTo(page_));
  shot(nullptr, QStringLiteral("encryption/rotation_halted"));

  // The wrong phrase began no rotation, so the abort has nothing to revert and fails even with the
  // right phrase. The page stays open and shows the new error in place of the first.
  page_->findChild<QPushButton*>("rotation.abortRevert")->click();
  pump();
  EXPECT_EQ(presenter_.journal.back().title, "Confirm passphrase to abort");
  answer(kGoodPassphrase);
  ASSERT_TRUE(page_->error().has_value());
  EXPECT_TRUE(page_->error()->startsWith("Abort failed: ")) << page_->error()->toStdString();
  EXPECT_FALSE(closed_);

  // A failed abort must still leave this way out of the page.
  page_->findChild<QPushButton*>("rotation.resumeLater")->click();
  pump();
  EXPECT_TRUE(closed_);
}

}  // namespace
}  // namespace corvane::ui::testing
