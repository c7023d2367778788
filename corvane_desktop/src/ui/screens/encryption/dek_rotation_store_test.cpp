// The key rotation page over real backups on a folder destination: two file
// runs of one set and an image run of 250 loose chunk objects, written under
// the key the page rotates. The chunk bar and detail line follow the chunk
// items (100, 200, 250 of 250); a manifest that cannot be written halts the
// page at manifest 2, "Close (Resume Later)" leaves a rotation the Backup
// Encryption page shows in its banner, and "Abort & Revert" refuses a wrong
// pass phrase and then reverts. After each, every restore point restores
// byte-identical under the key then active.
#include <QtTest/QTest>
#include <QtWidgets/QProgressBar>

#include <random>

#include "services/rotation/rotation_store_writer_test_fixture.h"
#include "ui/screens/encryption/backup_encryption_screen.h"
#include "ui/screens/encryption/dek_rotation_screen.h"
#include "ui/screens/encryption/encryption_test_fixture.h"
#include "ui/screens/encryption/encryption_widgets.h"
#include "ui/screens/encryption/passphrase_dialog.h"

namespace corvane::ui::testing {
namespace {

using testing_support::RotationStoreWriter;

class DekRotationStoreTest : public EncryptionPagesTest {
 protected:
  static constexpr const char* kSecondManifest = "users/u1/sets/setA/manifests/2000.json";

  void SetUp() override {
    EncryptionPagesTest::SetUp();
    keys_->setPassphrase(kGoodPassphrase);
    store_.emplace(scratch_ / "dest", [this]() -> EncryptionKeyService& { return *keys_; });
    std::mt19937 rng(11);
    auto data = [&](std::size_t n) {
      Bytes b(n);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return b;
    };
    Bytes shared = data(90000);
    Bytes grown = shared;
    Bytes tail = data(30000);
    grown.insert(grown.end(), tail.begin(), tail.end());
    store_->backupRun("setA", 1000, {{"a/doc.txt", shared}, {"a/other.bin", data(50000)}});
    store_->backupRun("setA", 2000, {{"a/doc2.txt", grown}});  // shares chunks with the first run's pack
    std::vector<Bytes> chunks;
    for (int i = 0; i < 250; ++i) chunks.push_back(data(64));
    store_->imageRunOfChunks("setC", 3000, "c/disk.vhdx", chunks, "users/u1/sets/setC/chunks/");
    enumerate_ = [this] { return store_->enumerate(); };
    ASSERT_EQ(store_->restoreAll(), store_->original_);
    oldFingerprint_ = *keys_->activeDekFingerprint();
    startEncryptionApp();
  }

  DekRotationScreen* open() {
    closed_ = false;
    page_ = openDekRotation(app().pages(), [this] { closed_ = true; });
    pump();
    // Each value the chunk bar takes, with the detail line of that item.
    QObject::connect(page_->findChild<QProgressBar*>("rotation.chunks"), &QProgressBar::valueChanged, page_,
                     [this](int) {
                       if (page_->lastProgress()) chunkLines_.push_back(detailLine(page_->lastProgress()));
                     });
    return page_;
  }
  void answer(const QString& text) {
    auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
    ASSERT_NE(dialog, nullptr);
    dialog->field()->setText(text);
    dialog->findChild<QPushButton*>("passphrase.submit")->click();
    pump();
  }
  void clickOn(const QString& name) {
    auto* button = page_->findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    ASSERT_TRUE(button->isVisibleTo(page_)) << name.toStdString();
    button->click();
    pump();
  }
  QString bannerTitle() const { return page_->findChild<QLabel*>("rotation.banner.title")->text(); }

  std::optional<RotationStoreWriter> store_;
  std::string oldFingerprint_;
  DekRotationScreen* page_ = nullptr;
  bool closed_ = false;
  QStringList chunkLines_;
};

TEST_F(DekRotationStoreTest, TwoHundredFiftyChunksAreFollowedAndEveryRestorePointRestores) {
  open();
  answer(kGoodPassphrase);
  ASSERT_TRUE(page_->complete()) << (page_->error() ? page_->error()->toStdString() : "");
  EXPECT_EQ(page_->manifestTotal(), 3);
  EXPECT_EQ(page_->findChild<QLabel*>("rotation.manifestLine")->text(), "Manifest 3 of 3");
  EXPECT_EQ(chunkLines_, QStringList({"Rotating manifest 3/3: chunks 100 / 250", "Rotating manifest 3/3: chunks 200 / 250",
                                      "Rotating manifest 3/3: chunks 250 / 250"}));
  EXPECT_NE(*keys_->activeDekFingerprint(), oldFingerprint_);
  EXPECT_FALSE(keys_->previousDek());
  EXPECT_EQ(store_->restoreAll(), store_->original_);
  advance(DekRotationScreen::kCloseDelay);
  EXPECT_TRUE(closed_);
}

TEST_F(DekRotationStoreTest, AHaltAtManifestTwoResumesLaterFromTheBanner) {
  store_->backend_->failPutOn = kSecondManifest;
  open();
  answer(kGoodPassphrase);
  ASSERT_TRUE(page_->error().has_value());
  EXPECT_EQ(*page_->error(), QStringLiteral("Failed to write rewritten manifest ") + kSecondManifest + " to local_pc");
  EXPECT_EQ(bannerTitle(), "Rotation halted");
  EXPECT_EQ(page_->findChild<QLabel*>("rotation.manifestLine")->text(), "Manifest 2 of 3");
  EXPECT_FALSE(page_->findChild<QPushButton*>("rotation.abort")->isVisibleTo(page_));
  clickOn("rotation.resumeLater");
  EXPECT_TRUE(closed_);

  // The rotation waits: the Backup Encryption page says how far it got.
  auto* encryption = openBackupEncryption(app().pages());
  pump();
  auto* banner = encryption->findChild<StatusBanner*>("encryption.rotationBanner");
  ASSERT_NE(banner, nullptr);
  ASSERT_TRUE(banner->isVisibleTo(encryption));
  EXPECT_EQ(banner->title(), "DEK rotation in progress");
  EXPECT_TRUE(banner->text().contains("(1/3 manifests)")) << banner->text().toStdString();

  // The background service resumes it once the destination takes writes.
  store_->backend_->failPutOn.clear();
  bool done = false;
  rotation_->resume([&done](const DekRotationProgress& item) {
    done = done || item.done;
    return true;
  });
  EXPECT_TRUE(done);
  EXPECT_NE(*keys_->activeDekFingerprint(), oldFingerprint_);
  EXPECT_EQ(store_->restoreAll(), store_->original_);
}

TEST_F(DekRotationStoreTest, AbortAndRevertRefusesAWrongPassphraseThenRevertsEverything) {
  store_->backend_->failPutOn = kSecondManifest;
  open();
  answer(kGoodPassphrase);
  ASSERT_TRUE(page_->error().has_value());
  store_->backend_->failPutOn.clear();

  clickOn("rotation.abortRevert");
  EXPECT_EQ(presenter_.journal.back().title, "Confirm passphrase to abort");
  answer("not the passphrase");
  ASSERT_TRUE(page_->error().has_value());
  EXPECT_TRUE(page_->error()->startsWith("Abort failed: ")) << page_->error()->toStdString();
  EXPECT_FALSE(closed_);
  EXPECT_TRUE(rotation_->status().active);

  clickOn("rotation.abortRevert");
  answer(kGoodPassphrase);
  EXPECT_EQ(lastMessage(), "Rotation aborted. Active key reverted.");
  EXPECT_TRUE(closed_);
  EXPECT_FALSE(rotation_->status().active);
  EXPECT_EQ(*keys_->activeDekFingerprint(), oldFingerprint_);
  EXPECT_EQ(store_->restoreAll(), store_->original_);
}

}  // namespace
}  // namespace corvane::ui::testing
