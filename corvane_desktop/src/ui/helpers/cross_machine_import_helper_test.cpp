// The key step before a restore, over real key files: this machine's key
// service (the page context's) and a second machine's in a folder of its
// own, whose backups this machine restores.
#include <gtest/gtest.h>

#include <QtTest/QTest>

#include "common/bytes.h"
#include "services/keys/manifest_encrypt_worker.h"
#include "ui/helpers/cross_machine_import_helper.h"
#include "ui/screens/encryption/encryption_test_fixture.h"
#include "ui/screens/encryption/passphrase_dialog.h"

namespace corvane::ui::testing {
namespace {

// The two pass phrases differ, so neither setup can be opened with the other's.
constexpr const char* kSourcePassphrase = "source machine pass";
constexpr const char* kLocalPassphrase = "this machine's own pass";

Json body() { return Json::parse(R"({"backup_set_id":"s1","files":[]})"); }

// What a backup run under `keys` stores as its manifest.
Json manifestOf(EncryptionKeyService& keys) {
  // Without an encryptor `key` stays empty and is passed on that way.
  auto enc = keys.encryptor();
  std::optional<Bytes> key;
  if (enc) key = enc->keyBytes();
  // The encoded bytes are parsed back, so the tests work on what would be read from storage, not
  // on the map that went in.
  return Json::parse(toString(encodeManifestIsolated(body(), keys.kdfParams(), key, keys.masterKeyEnvelope())));
}

// Sets up two key services: keys_ is this machine's, used by the app, and source_ plays the
// machine that made the foreign backups. Tests build a manifest under one of them, call start(),
// answer the dialog if one opens, and compare outcome_.
class KeyStepTest : public EncryptionPagesTest {
 protected:
  void SetUp() override {
    EncryptionPagesTest::SetUp();
    EncryptionKeyService::Options options;
    // Replaces the default key derivation parameters with quick ones, so that setting and trying
    // pass phrases does not slow the tests.
    options.setupParams = [](Bytes salt) { return testing_support::fastKdfParams(std::move(salt)); };
    source_ = std::make_unique<EncryptionKeyService>(db_, audit_, protector_, options);
    // A folder of its own, given before the pass phrase is set, keeps this setup apart from the
    // key files of keys_.
    source_->setStorageRoot(scratch_ / "machine-a");
    source_->setPassphrase(kSourcePassphrase);
    startEncryptionApp();
  }
  void TearDown() override {
    EncryptionPagesTest::TearDown();
    source_.reset();
  }

  // Starts the step; the outcome lands in outcome_.
  void start(const Json& manifest, QObject* owner = nullptr) {
    // Cleared first, so an outcome left from an earlier start() cannot pass for this one's.
    outcome_.reset();
    ensureManifestIsImportableOrLocallyKeyed(app().pages(), owner ? owner : &page_, manifest,
                                             [this](InlineImportOutcome o) { outcome_ = o; });
    // Lets the worker's answer come back. After this either outcome_ is set or a dialog is
    // waiting.
    pump();
  }
  // Null when no dialog is open or the open one is of another type.
  PassphraseDialog* dialog() const { return qobject_cast<PassphraseDialog*>(presenter_.current()); }
  void answer(const QString& text) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_NE(dialog(), nullptr);
    dialog()->field()->setText(text);
    QTest::mouseClick(dialog()->findChild<QPushButton*>("passphrase.submit"), Qt::LeftButton);
    pump();
  }
  QStringList dialogTitles() const {
    QStringList out;
    for (const auto& d : presenter_.journal) out << d.title;
    return out;
  }

  std::unique_ptr<EncryptionKeyService> source_;
  std::optional<InlineImportOutcome> outcome_;
  QObject page_;
};

TEST_F(KeyStepTest, ManifestsThisMachineCanReadOrWhoseRefusalTheRunnerReportsProceedWithoutADialog) {
  keys_->setPassphrase(kLocalPassphrase);
  const Json own = manifestOf(*keys_);
  Json versionOne = own;
  // Turns the same manifest into the version 1 form: the older number and no key envelope.
  versionOne["encryption_version"] = 1;
  versionOne.erase("master_key_envelope");

  struct Case {
    const char* name;
    Json manifest;
    bool locked;
  };
  const std::vector<Case> cases = {
      {"plaintext", body(), false},
      {"plaintext while locked", body(), true},
      {"unlocked with the key it was made with", own, false},
      {"version 1 while locked (the runner refuses it)", versionOne, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share keys_, so each one sets the lock state it needs, whatever the case before
    // left behind.
    if (c.locked) keys_->lock();
    else if (!keys_->isUnlocked()) keys_->unlock(kLocalPassphrase);
    start(c.manifest);
    ASSERT_TRUE(outcome_);
    EXPECT_EQ(*outcome_, InlineImportOutcome::proceed);
    // The journal is not cleared between cases, so this covers each dialog opened so far.
    EXPECT_TRUE(presenter_.journal.empty());
  }
}

TEST_F(KeyStepTest, AnotherMachinesBackupOnAMachineWithoutEncryptionAsksForTheSourcePassphrase) {
  const Json manifest = manifestOf(*source_);
  struct Case {
    const char* name;
    std::optional<QString> typed;  // none: Cancel
    InlineImportOutcome expected;
    bool importedAfter;
  };
  // The order matters: the last case gives this machine an encryption setup, and the two before it
  // need a machine without one.
  const std::vector<Case> cases = {
      {"cancelled", std::nullopt, InlineImportOutcome::aborted, false},
      {"a wrong pass phrase", QStringLiteral("not it"), InlineImportOutcome::failed(kImportWrongPassphraseMessage),
       false},
      {"the source machine's pass phrase", QString::fromUtf8(kSourcePassphrase), InlineImportOutcome::proceed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that back() below is the dialog of this case.
    presenter_.journal.clear();
    start(manifest);
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Import Encryption from Source Machine"));
    auto* submit = dialog()->findChild<QPushButton*>(QStringLiteral("passphrase.submit"));
    EXPECT_EQ(submit->accessibleName(), QStringLiteral("Import & Continue"));
    EXPECT_EQ(submit->text(), QStringLiteral("Import && Continue")) << "the & is shown, not a mnemonic";
    if (c.typed) answer(*c.typed);
    else ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
    pump();
    ASSERT_TRUE(outcome_);
    EXPECT_EQ(*outcome_, c.expected) << outcome_->toString();
    // A cancelled or refused import must leave no setup behind, while a successful one leaves it
    // configured and unlocked.
    EXPECT_EQ(keys_->isConfigured(), c.importedAfter);
    EXPECT_EQ(keys_->isUnlocked(), c.importedAfter);
  }
  // The imported setup now reads the same machine's backups without a dialog.
  presenter_.journal.clear();
  // keys_ now holds the source's key and is unlocked, so the plan asks for no import.
  start(manifest);
  EXPECT_EQ(*outcome_, InlineImportOutcome::proceed);
  EXPECT_TRUE(presenter_.journal.empty());
}

TEST_F(KeyStepTest, ALockedMachineIsUnlockedWithItsOwnPassphraseAndItsOwnBackupsThenProceed) {
  keys_->setPassphrase(kLocalPassphrase);
  const Json own = manifestOf(*keys_);
  // Locked only after the manifest was made, since manifestOf() takes the key from the service.
  keys_->lock();

  start(own);
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Unlock Encryption"));
  answer(QStringLiteral("wrong"));
  ASSERT_TRUE(outcome_);
  // The short text of the error kind, not the longer one that the import dialog's path gives for a
  // wrong pass phrase.
  EXPECT_EQ(*outcome_, InlineImportOutcome::failed("Wrong passphrase."));
  EXPECT_FALSE(keys_->isUnlocked());

  // Each start() makes a new step that has not asked yet, so the dialog opens again after the
  // refusal.
  start(own);
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  EXPECT_EQ(*outcome_, InlineImportOutcome::aborted);

  start(own);
  answer(QString::fromUtf8(kLocalPassphrase));
  ASSERT_TRUE(outcome_);
  // Comes from the second look: once unlocked, the key opens its own backup and no import is
  // needed.
  EXPECT_EQ(*outcome_, InlineImportOutcome::proceed);
  EXPECT_TRUE(keys_->isUnlocked());
}

TEST_F(KeyStepTest, AnotherKeySetupOnAMachineWithItsOwnFailsWithoutOfferingAnImport) {
  keys_->setPassphrase(kLocalPassphrase);
  // Taken before the first attempt and compared at the end, to show that no path rewrote this
  // machine's key files.
  const auto ownFiles = keyFileBytes();
  const Json foreign = manifestOf(*source_);

  // Unlocked: no dialog at all.
  start(foreign);
  // The first look already finds the service configured and unlocked, so it refuses at once.
  ASSERT_TRUE(outcome_);
  EXPECT_EQ(*outcome_, InlineImportOutcome::failed(kForeignKeySetupMessage));
  EXPECT_TRUE(presenter_.journal.empty());

  // Locked: this machine's pass phrase first, then the same refusal.
  keys_->lock();
  start(foreign);
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Unlock Encryption"));
  answer(QString::fromUtf8(kLocalPassphrase));
  ASSERT_TRUE(outcome_);
  EXPECT_EQ(*outcome_, InlineImportOutcome::failed(kForeignKeySetupMessage));
  // Exactly one title: the look after the unlock still wants an import, and decide() then refuses
  // instead of opening the second dialog.
  EXPECT_EQ(dialogTitles(), QStringList{QStringLiteral("Unlock Encryption")}) << "no import is offered";
  EXPECT_EQ(keyFileBytes(), ownFiles) << "this machine's key files stay as they were";
}

TEST_F(KeyStepTest, APageGoneBeforeTheDialogWouldOpenIsAbortedAndOneGoneDuringItStillHearsTheOutcome) {
  const Json manifest = manifestOf(*source_);
  {
    auto page = std::make_unique<QObject>();
    outcome_.reset();
    // Called directly because start() pumps the loop, and the page has to go before the worker's
    // answer is handled.
    ensureManifestIsImportableOrLocallyKeyed(app().pages(), page.get(), manifest,
                                             [this](InlineImportOutcome o) { outcome_ = o; });
    page.reset();  // before the planning came back
    pump();
    ASSERT_TRUE(outcome_);
    // The answer still arrives, as the bridge and not the page is its context; decide() then finds
    // the owner gone.
    EXPECT_EQ(*outcome_, InlineImportOutcome::aborted);
    EXPECT_TRUE(presenter_.journal.empty());
  }
  auto page = std::make_unique<QObject>();
  start(manifest, page.get());
  ASSERT_NE(dialog(), nullptr);
  // The owner is checked only before a dialog opens, so losing it now does not stop the import or
  // its outcome.
  page.reset();
  answer(QString::fromUtf8(kSourcePassphrase));
  ASSERT_TRUE(outcome_);
  EXPECT_EQ(*outcome_, InlineImportOutcome::proceed);
}

TEST(InlineImportOutcomeTest, TextForms) {
  EXPECT_EQ(InlineImportOutcome::proceed.toString(), "_Outcome.proceed");
  EXPECT_EQ(InlineImportOutcome::aborted.toString(), "_Outcome.aborted");
  EXPECT_EQ(InlineImportOutcome::failed("x").toString(), "_Outcome.failed");
  // message() returns a reference into the temporary outcome, which lives until the comparison is
  // done.
  EXPECT_EQ(InlineImportOutcome::failed("x").message(), std::optional<std::string>("x"));
  EXPECT_FALSE(InlineImportOutcome::proceed.message());
}

}  // namespace
}  // namespace corvane::ui::testing
