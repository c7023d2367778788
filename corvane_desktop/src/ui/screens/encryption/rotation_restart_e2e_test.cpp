// A key rotation whose process is killed (SIGKILL) part-way, then the window
// started again over the same database, key files, machine keystore and
// destinations, with "Stay unlocked between sessions" on:
//  - the Backup Encryption page shows the open rotation with "Resume" and
//    "Abort & Revert", and a second rotation is refused;
//  - every restore point restores byte-identical at once (both keys), and
//    again after "Resume" finished the rotation from where it stopped;
//  - no source's content lies in the clear on any destination.
// Screenshots: encryption/rotation-after-kill and
// encryption/rotation-resumed.
#include "ui/screens/encryption/rotation_e2e_test_fixture.h"

namespace corvane::ui::testing {
namespace {

// The rotation as a window runs it, in a process of its own that stops for
// good (until killed) once its second manifest is done.
[[noreturn]] void rotateUntilKilled(const std::string& passphrase) {
  LocalDb db;
  EncryptionAuditService audit(db);
  EncryptionKeyService keys(db, audit, machineProtector());
  keys.unlock(passphrase);
  keys.beginDekRotation(passphrase);
  DekRotationService::Options options;
  options.notifier = [](const std::string&, const std::string&) {};
  DekRotationService rotation(db, keys, audit, options);
  rotation.setManifestEnumerator(accountManifestEnumerator(db, audit));
  const DekRotationPlan plan = rotation.plan();
  rotation.rotate(plan.rotationId, [](const DekRotationProgress& item) {
    if (!dynamic_cast<const DekRotationChunkProgress*>(&item) && item.manifestsDone >= 2) {
      for (;;) ::pause();
    }
    return true;
  });
  ::_exit(3);  // finished before it was killed: the parent fails the test
}

class RotationRestartE2eTest : public RotationE2eTest {
 protected:
  // Encryption set up ("Stay unlocked" on by default), two restore points
  // of each of two sets, then a rotation in a process of its own killed
  // (SIGKILL) with two of the four manifests moved; then the window again,
  // as a new process as far as the keys go, with the Backup Encryption page.
  BackupEncryptionScreen* killRotationThenRestart() {
    EncryptionKeyService::instance().setPassphrase(kGoodPassphrase);  // "Stay unlocked" is on by default
    sets_ = {manualSet("set-alpha", "Alpha"), manualSet("set-beta", "Beta")};
    for (const BackupSet& set : sets_) db_.saveBackupSet(set);
    startWindow();
    for (const BackupSet& set : sets_) storePoints(set, 2);
    expectEveryPointRestores();
    app_.reset();
    loop_.runUntilIdle();

    // The rotation's process dies with two of four manifests moved.
    firstFingerprint_ = EncryptionKeyService::instance().activeDekFingerprint().value_or("");
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return nullptr;
    }
    if (child == 0) rotateUntilKilled(kGoodPassphrase);
    EXPECT_TRUE(pumpUntil(
        [&] {
          std::int64_t done = 0;
          if (auto id = db_.activeDekRotationId()) {
            for (const Json& row : db_.listDekRotationProgress(*id)) done += row["status"] == "done" ? 1 : 0;
          }
          return done >= 2;
        },
        std::chrono::seconds(60)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the rotation ended before it was killed";

    // The window again, a new process as far as the keys go.
    EncryptionKeyService::instance().resetForDebug();
    const int unlocks = startupUnlocks_;
    startWindow();
    EXPECT_TRUE(pumpUntil([&] { return startupUnlocks_ > unlocks; }, std::chrono::seconds(30)));
    BackupEncryptionScreen* page = openPage();
    EXPECT_EQ(page->condition(), EncryptionCondition::unlocked);
    if (!page->shown().rotation || !page->shown().rotation->active) {
      ADD_FAILURE() << "no open rotation shown after the restart";
      return nullptr;
    }
    EXPECT_EQ(page->shown().rotation->manifestsDone, 2);
    return page;
  }
};

TEST_F(RotationRestartE2eTest, AKilledRotationOffersResumeAfterTheRestartAndEveryPointRestoresThroughout) {
  BackupEncryptionScreen* page = killRotationThenRestart();
  ASSERT_NE(page, nullptr);
  auto* banner = find<QWidget>(QStringLiteral("encryption.rotationBanner"));
  auto* resume = find<QPushButton>(QStringLiteral("encryption.resumeRotation"));
  auto* abortButton = find<QPushButton>(QStringLiteral("encryption.abortRotation"));
  ASSERT_TRUE(banner && resume && abortButton);
  EXPECT_TRUE(banner->isVisible());
  EXPECT_TRUE(resume->isVisible() && resume->isEnabled());
  EXPECT_TRUE(abortButton->isVisible());
  bool saysResume = false;
  for (QLabel* label : banner->findChildren<QLabel*>()) saysResume |= label->text().contains("Click \"Resume\"");
  EXPECT_TRUE(saysResume);
  // A second rotation is not offered while this one is open, and the row
  // says why.
  auto* rotate = find<QPushButton>(QStringLiteral("encryption.rotate"));
  ASSERT_NE(rotate, nullptr);
  EXPECT_FALSE(rotate->isEnabled());
  bool saysWhy = false;
  for (QLabel* label : find<QWidget>(QStringLiteral("encryption.rotateRow"))->findChildren<QLabel*>()) {
    saysWhy |= label->text() == "A DEK rotation is already in progress. Resume or abort it before starting a new one.";
  }
  EXPECT_TRUE(saysWhy);
  shoot(&app().window(), QStringLiteral("encryption/rotation-after-kill"));

  // Nothing is lost meanwhile (two manifests under each key), and a second
  // rotation is refused.
  expectEveryPointRestores();
  expectEveryPointRestoresWhenChosen();
  try {
    EncryptionKeyService::instance().beginDekRotation(kGoodPassphrase);
    ADD_FAILURE() << "a second rotation began";
  } catch (const EncryptionKeyError& e) {
    EXPECT_EQ(e.message(), "A DEK rotation is already in progress. Resume or abort it before starting a new one.");
  }

  // Resume: the previous key came back with the keystore, so no pass phrase.
  QTest::mouseClick(resume, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !db_.activeDekRotationId() && !db_.unfinishedDekRotationId(); },
                        std::chrono::seconds(60)));
  ASSERT_TRUE(pumpUntil([&] {
    advance(std::chrono::milliseconds(200));
    auto* rotating = app().window().findChild<DekRotationScreen*>();
    return (!rotating || !rotating->isVisible()) && !page->loading() && !page->busy() && page->shown().rotation &&
           !page->shown().rotation->active;
  }, std::chrono::seconds(30)))
      << "rotation page open: " << (app().window().findChild<DekRotationScreen*>() != nullptr) << " complete: "
      << (app().window().findChild<DekRotationScreen*>() && app().window().findChild<DekRotationScreen*>()->complete())
      << " error: "
      << (app().window().findChild<DekRotationScreen*>() && app().window().findChild<DekRotationScreen*>()->error()
              ? app().window().findChild<DekRotationScreen*>()->error()->toStdString()
              : std::string("-"))
      << " loading: " << page->loading() << " busy: " << page->busy()
      << " rotation active: " << (page->shown().rotation ? page->shown().rotation->active : -1);
  EXPECT_FALSE(banner->isVisible());
  EXPECT_FALSE(resume->isVisible());
  EXPECT_TRUE(rotate->isEnabled());
  shoot(&app().window(), QStringLiteral("encryption/rotation-resumed"));
  expectEveryPointRestores();
  expectNothingInClear();
  EXPECT_FALSE(EncryptionKeyService::instance().previousDek());
}

// A drive that is not connected during the rotation: the set's folder is
// there but empty. The rotation does not finish without its points (their
// key would be forgotten): it halts naming the set and the folder, keeps
// both keys, and once the folder is back a resume finishes it and every
// point restores.
TEST_F(RotationRestartE2eTest, AStoreFolderFoundEmptyHaltsTheRotationAndNoKeyIsDroppedUntilItIsBack) {
  BackupEncryptionScreen* page = killRotationThenRestart();
  ASSERT_NE(page, nullptr);
  const fs::path store = *sets_[1].destinations()[0].localPath();
  const fs::path away = scratch_ / "beta-away";
  fs::rename(store, away);
  fs::create_directories(store);

  QTest::mouseClick(find<QPushButton>(QStringLiteral("encryption.resumeRotation")), Qt::LeftButton);
  DekRotationScreen* rotating = nullptr;
  ASSERT_TRUE(pumpUntil(
      [&] {
        rotating = app().window().findChild<DekRotationScreen*>();
        return rotating && (rotating->error() || rotating->complete());
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(rotating->error()) << "the rotation finished without the points of the empty folder";
  const std::string error = rotating->error()->toStdString();
  EXPECT_NE(error.find("\"Beta\""), std::string::npos) << error;
  EXPECT_NE(error.find(store.string()), std::string::npos) << error;
  EXPECT_NE(error.find("is the drive connected?"), std::string::npos) << error;
  EXPECT_TRUE(EncryptionKeyService::instance().previousDek());
  EXPECT_TRUE(db_.activeDekRotationId());
  EXPECT_TRUE(fs::is_empty(store));
  shoot(&app().window(), QStringLiteral("encryption/rotation-halted-empty-store"));
  QTest::mouseClick(find<QPushButton>(QStringLiteral("rotation.resumeLater")), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil(
      [&] {
        auto* open = app().window().findChild<DekRotationScreen*>();
        return !open || !open->isVisible();
      },
      std::chrono::seconds(30)));

  // The drive back: the rotation goes on from where it stopped.
  fs::remove(store);
  fs::rename(away, store);
  std::optional<std::string> halted;
  rotation_->rotate(*db_.activeDekRotationId(), [&](const DekRotationProgress& item) {
    if (item.error) halted = item.error;
    return true;
  });
  EXPECT_FALSE(halted) << *halted;
  EXPECT_FALSE(db_.activeDekRotationId());
  EXPECT_FALSE(EncryptionKeyService::instance().previousDek());
  expectEveryPointRestores();
  expectEveryPointRestoresWhenChosen();
  expectNothingInClear();
}

// A stale copy of a drive mounted where the set's store was: the folder
// holds the set's store but lists one restore point fewer than this machine
// stored there. The rotation halts naming the set, the folder and the point
// (which would otherwise stay under the key the rotation forgets), keeps
// both keys, and once the point is back a resume finishes it and every
// point restores, the returned one too.
TEST_F(RotationRestartE2eTest, AStoreFolderListingFewerPointsThanStoredHaltsTheRotationUntilTheyAreBack) {
  EncryptionKeyService::instance().setPassphrase(kGoodPassphrase);
  sets_ = {manualSet("set-docs", "Docs")};
  db_.saveBackupSet(sets_[0]);
  startWindow();
  storePoints(sets_[0], 3);
  const fs::path store = *sets_[0].destinations()[0].localPath();
  const fs::path manifests = store / "users" / db_.loadSettings().storagePrefixId() / "sets" / "set-docs" / "manifests";
  std::vector<fs::path> points;
  for (const auto& e : fs::directory_iterator(manifests)) {
    if (e.path().extension() == ".json") points.push_back(e.path());
  }
  std::sort(points.begin(), points.end());
  ASSERT_EQ(points.size(), 3u);
  const fs::path stale = points.front();
  const fs::path away = scratch_ / stale.filename();
  fs::rename(stale, away);
  const FileMap awayFiles = expected_.at("set-docs/LEDGER-1");
  expected_.erase("set-docs/LEDGER-1");

  auto expectHalt = [&](const std::string& error) {
    EXPECT_NE(error.find("\"Docs\""), std::string::npos) << error;
    EXPECT_NE(error.find("the destination folder " + store.string() + " lists 2 of the 3 restore points"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("missing: " + stale.filename().string()), std::string::npos) << error;
    EXPECT_NE(error.find("(is the drive connected?)"), std::string::npos) << error;
    EXPECT_NE(error.find("no key was forgotten."), std::string::npos) << error;
  };
  EncryptionKeyService::instance().beginDekRotation(kGoodPassphrase);
  try {
    rotation_->plan();
    ADD_FAILURE() << "the rotation was planned without the point that is away";
  } catch (const StateError& e) {
    expectHalt(e.what());
  }
  // Resumed from the page while the point is still away: the points listed
  // are moved, and the rotation halts before it forgets the previous key.
  openPage();
  QTest::mouseClick(find<QPushButton>(QStringLiteral("encryption.resumeRotation")), Qt::LeftButton);
  DekRotationScreen* rotating = nullptr;
  ASSERT_TRUE(pumpUntil(
      [&] {
        rotating = app().window().findChild<DekRotationScreen*>();
        return rotating && (rotating->error() || rotating->complete());
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(rotating->error()) << "the rotation finished without the point that is away";
  expectHalt(rotating->error()->toStdString());
  shoot(&app().window(), QStringLiteral("encryption/rotation-halted-point-away"));
  const std::optional<std::string> open =
      db_.activeDekRotationId() ? db_.activeDekRotationId() : db_.unfinishedDekRotationId();
  ASSERT_TRUE(open);
  std::vector<std::string> moved;
  for (const Json& row : db_.listDekRotationProgress(*open)) {
    if (row["status"] == "done") moved.push_back(row["manifest_storage_key"]);
  }
  EXPECT_EQ(moved.size(), 2u) << "the points listed were not moved before the halt";
  QTest::mouseClick(find<QPushButton>(QStringLiteral("rotation.resumeLater")), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil(
      [&] {
        auto* open = app().window().findChild<DekRotationScreen*>();
        return !open || !open->isVisible();
      },
      std::chrono::seconds(30)));
  // Nor does an abort go on without it: points already moved that lie where
  // nothing lists them would be left under the key it drops.
  try {
    rotation_->abort(kGoodPassphrase);
    ADD_FAILURE() << "the rotation was aborted without the point that is away";
  } catch (const StateError& e) {
    expectHalt(e.what());
  }
  EXPECT_TRUE(EncryptionKeyService::instance().previousDek());
  EXPECT_TRUE(db_.activeDekRotationId() || db_.unfinishedDekRotationId());
  const clitest::CliRun status = clitest::runProgram(clitest::executable(), {"encryption", "status"}, scratch_);
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("Active rotation: rot-"), std::string::npos) << status.out;
  expectEveryPointRestores();

  // The point back: the rotation finishes, the returned point moved too.
  fs::rename(away, stale);
  expected_["set-docs/LEDGER-1"] = awayFiles;
  std::optional<std::string> halted;
  rotation_->resume([&](const DekRotationProgress& item) {
    if (item.error) halted = item.error;
    return true;
  });
  EXPECT_FALSE(halted) << *halted;
  EXPECT_FALSE(db_.activeDekRotationId() || db_.unfinishedDekRotationId());
  EXPECT_FALSE(EncryptionKeyService::instance().previousDek());
  expectEveryPointRestores();
  expectEveryPointRestoresWhenChosen();
  expectNothingInClear();
}

// Retention of a backup that runs while a rotation is open deletes points
// the rotation planned but had not moved yet: they were deleted on purpose,
// so the resumed rotation does not wait for them and finishes.
TEST_F(RotationRestartE2eTest, RetentionDuringAnOpenRotationPrunesPlannedPointsAndTheRotationStillFinishes) {
  EncryptionKeyService::instance().setPassphrase(kGoodPassphrase);
  sets_ = {manualSet("set-docs", "Docs", {.typeMetadata = Json{{"retain_versions", 3}}})};
  db_.saveBackupSet(sets_[0]);
  startWindow();
  storePoints(sets_[0], 3);

  // Stopped after the first (oldest) point: two planned points not moved.
  EncryptionKeyService::instance().beginDekRotation(kGoodPassphrase);
  const DekRotationPlan plan = rotation_->plan();
  ASSERT_EQ(plan.manifestCount, 3);
  rotation_->rotate(plan.rotationId, [](const DekRotationProgress& item) {
    return dynamic_cast<const DekRotationChunkProgress*>(&item) || item.manifestsDone < 1;
  });
  ASSERT_TRUE(db_.activeDekRotationId());

  // Two points kept from now on: the next run prunes the two oldest, the
  // second of them still planned.
  sets_ = {manualSet("set-docs", "Docs", {.typeMetadata = Json{{"retain_versions", 2}}})};
  db_.saveBackupSet(sets_[0]);
  storePoints(sets_[0], 1);
  expected_.erase("set-docs/LEDGER-1");
  expected_.erase("set-docs/LEDGER-2");

  std::optional<std::string> halted;
  rotation_->resume([&](const DekRotationProgress& item) {
    if (item.error) halted = item.error;
    return true;
  });
  EXPECT_FALSE(halted) << *halted;
  EXPECT_FALSE(db_.activeDekRotationId() || db_.unfinishedDekRotationId());
  EXPECT_FALSE(EncryptionKeyService::instance().previousDek());
  expectEveryPointRestores();
  expectNothingInClear();
}

// A server destination (an S3-compatible bucket, an Azure container) that
// lists fewer of a set's points than this machine stored there: one point's
// manifest taken away, or the whole of the set's prefix emptied.
struct ServerLoss {
  const char* name;
  BackupDestination kind;
  bool wholePrefix;  // every object of the set deleted, not one manifest
};

void PrintTo(const ServerLoss& loss, std::ostream* out) { *out << loss.name; }

class RotationOnServerE2eTest : public RotationRestartE2eTest, public ::testing::WithParamInterface<ServerLoss> {
 protected:
  // The destination on the running peer, under a prefix of its own (a
  // container of its own on Azure).
  static DestinationConfig serverDestination(BackupDestination kind) {
    const std::string prefix = testpeers::uniqueName("rotation");
    if (kind == BackupDestination::s3Compatible) {
      return DestinationConfig(kind, std::nullopt,
                               Json{{"endpoint", testpeers::s3Peer().baseUrl()},
                                    {"bucket", testpeers::kS3Bucket},
                                    {"access_key", testpeers::kS3AccessKey},
                                    {"secret_key", testpeers::kS3SecretKey},
                                    {"region", "us-east-1"},
                                    {"prefix", prefix}});
    }
    const std::string container = testpeers::uniqueName("rotation");
    EXPECT_EQ(testpeers::createAzureContainer(container), 201);
    return DestinationConfig(kind, std::nullopt,
                             Json{{"account", testpeers::kAzureAccount},
                                  {"container", container},
                                  {"access_key", testpeers::kAzureKey},
                                  {"prefix", prefix},
                                  {kAzureBlobEndpointKey, testpeers::azureBase()}});
  }
};

// The rotation halts in words about the bucket or container (never a
// drive), naming the set, the counts and the missing points, and forgets no
// key; with the objects back, Resume finishes and every point restores.
TEST_P(RotationOnServerE2eTest, AServerListingFewerPointsThanStoredHaltsTheRotationUntilTheyAreBack) {
  const ServerLoss loss = GetParam();
  EncryptionKeyService::instance().setPassphrase(kGoodPassphrase);
  const DestinationConfig server = serverDestination(loss.kind);
  sets_ = {manualSet("set-cloud", "Ledgers", {.destinations = {server}})};
  db_.saveBackupSet(sets_[0]);
  startWindow();
  storePoints(sets_[0], 3);

  // Taken away: copied to scratch files, then deleted on the server.
  std::unique_ptr<BackupBackend> store = backendForDestination(server);
  const std::string setPrefix = "users/" + db_.loadSettings().storagePrefixId() + "/sets/set-cloud/";
  std::vector<std::string> points;
  for (const std::string& key : store->list(setPrefix + "manifests/")) {
    if (key.ends_with(".json")) points.push_back(key);
  }
  std::sort(points.begin(), points.end());
  ASSERT_EQ(points.size(), 3u);
  const std::vector<std::string> removed = loss.wholePrefix ? store->list(setPrefix) : std::vector{points.back()};
  std::map<std::string, fs::path> away;
  for (const std::string& key : removed) {
    const fs::path file = scratch_ / ("away-" + std::to_string(away.size()));
    const Bytes bytes = store->get(key).value();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    away[key] = file;
    ASSERT_TRUE(store->remove(key)) << key;
  }
  const KeyListing left = store->listChecked(setPrefix);
  ASSERT_TRUE(left.complete) << left.detail;
  ASSERT_EQ(left.keys.empty(), loss.wholePrefix);

  const bool s3 = loss.kind == BackupDestination::s3Compatible;
  const std::string place = s3 ? "the S3-compatible bucket " + testpeers::kS3Bucket
                               : "the Azure container " + server.cloudConfig()->at("container").get<std::string>() +
                                     " of the account " + testpeers::kAzureAccount;
  const std::string missing = DestinationPresence::pointName(loss.wholePrefix ? points.front() : points.back());
  auto expectHalt = [&](const std::string& error) {
    EXPECT_NE(error.find("\"Ledgers\""), std::string::npos) << error;
    EXPECT_NE(error.find(place), std::string::npos) << error;
    EXPECT_NE(error.find(loss.wholePrefix ? "lists 0 of the 3 restore points" : "lists 2 of the 3 restore points"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("missing: " + missing), std::string::npos) << error;
    EXPECT_NE(error.find(s3 ? "(was the bucket emptied or changed?)" : "(was the container emptied or changed?)"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("drive"), std::string::npos) << error;
    EXPECT_EQ(error.find("folder"), std::string::npos) << error;
    EXPECT_NE(error.find("no key was forgotten."), std::string::npos) << error;
  };
  EncryptionKeyService::instance().beginDekRotation(kGoodPassphrase);
  try {
    rotation_->plan();
    ADD_FAILURE() << "the rotation was planned without the points taken from the server";
  } catch (const StateError& e) {
    expectHalt(e.what());
  }
  // Resumed while they are still away: the points listed are moved, and it
  // halts again before it forgets the previous key.
  try {
    rotation_->resume([](const DekRotationProgress&) { return true; });
    ADD_FAILURE() << "the rotation finished without the points taken from the server";
  } catch (const StateError& e) {
    expectHalt(e.what());
  }
  EXPECT_TRUE(EncryptionKeyService::instance().previousDek());
  EXPECT_TRUE(rotation_->status().active);

  // Put back: Resume finishes, every point restores byte-identical.
  for (const auto& [key, file] : away) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    ASSERT_TRUE(store->put(key, Bytes(bytes.begin(), bytes.end()))) << key;
  }
  std::optional<std::string> halted;
  rotation_->resume([&](const DekRotationProgress& item) {
    if (item.error) halted = item.error;
    return true;
  });
  EXPECT_FALSE(halted) << *halted;
  EXPECT_FALSE(db_.activeDekRotationId() || db_.unfinishedDekRotationId());
  EXPECT_FALSE(EncryptionKeyService::instance().previousDek());
  expectEveryPointRestores();
  expectEveryPointRestoresWhenChosen();
}

INSTANTIATE_TEST_SUITE_P(ServerKinds, RotationOnServerE2eTest,
                         ::testing::Values(ServerLoss{"S3OnePointAway", BackupDestination::s3Compatible, false},
                                           ServerLoss{"S3PrefixEmptied", BackupDestination::s3Compatible, true},
                                           ServerLoss{"AzureOnePointAway", BackupDestination::azureBlob, false},
                                           ServerLoss{"AzurePrefixEmptied", BackupDestination::azureBlob, true}),
                         [](const ::testing::TestParamInfo<ServerLoss>& info) { return std::string(info.param.name); });

TEST_F(RotationRestartE2eTest, AbortAndRevertAfterTheRestartRevertsEveryPointAndReloadsThePage) {
  BackupEncryptionScreen* page = killRotationThenRestart();
  ASSERT_NE(page, nullptr);
  QTest::mouseClick(find<QPushButton>(QStringLiteral("encryption.abortRotation")), Qt::LeftButton);
  pump();
  auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
  ASSERT_NE(dialog, nullptr);
  dialog->field()->setText(kGoodPassphrase);
  QTest::mouseClick(dialog->findChild<QPushButton*>("passphrase.submit"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil(
      [&] { return !page->busy() && !page->loading() && page->shown().rotation && !page->shown().rotation->active; },
      std::chrono::seconds(60)));
  EXPECT_EQ(presenter_.messages.back().text, "Rotation aborted. Active key reverted.");
  EXPECT_FALSE(find<QWidget>(QStringLiteral("encryption.rotationBanner"))->isVisible());
  EXPECT_FALSE(find<QWidget>(QStringLiteral("encryption.resumeRotation"))->isVisible());
  shoot(&app().window(), QStringLiteral("encryption/rotation-aborted"));
  EXPECT_EQ(EncryptionKeyService::instance().activeDekFingerprint(), firstFingerprint_);
  bool recorded = false;
  for (EncryptionAuditService* audit : {&audit_, &EncryptionAuditService::instance()}) {
    for (const auto& e : audit->recent()) recorded |= e.detail == "DEK rotation aborted — reverted to previous key";
  }
  EXPECT_TRUE(recorded);
  expectEveryPointRestores();
  expectNothingInClear();
}

}  // namespace
}  // namespace corvane::ui::testing
