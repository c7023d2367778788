#pragma once
// Window tests of key rotations under faults: the real window over the
// account-backend stand-in with "Stay unlocked between sessions" on, file
// sets on local folders backed up through the state, and the rotation (or
// its abort) run the way a window runs it, in a process of its own that
// stops for good at a chosen moment (a write of the store it is about to
// make) and is killed there (SIGKILL); then the window again over the same
// database, key files, machine keystore and folders.
//
// Every restore point is then restored and compared with the source as it
// was at its run: through the restore runner in this process, through
// `restore run --version` of the real executable, and (the newest point of
// each set) through the Restore page's ZIP export.
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionViewItem>
#include <QtWidgets/QTreeView>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <random>

#include "services/app_state/production_seams.h"
#include "services/catalog/restore_point_order.h"
#include "services/jobs/runner_factory.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"
#include "services/restore/destination_backends.h"
#include "services/restore/manifest_enumerator.h"
#include "services/restore/real_restore_runner.h"
#include "services/rotation/dek_rotation_service.h"
#include "services/rotation/rotation_shortfall.h"
#include "services/storage/destination_factory.h"
#include "services/storage/destination_presence.h"
#include "services/storage/peers_test_fixture.h"
#include "testkit/cli_test_fixture.h"
#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "ui/screens/encryption/backup_encryption_screen.h"
#include "ui/screens/encryption/dek_rotation_screen.h"
#include "ui/screens/encryption/encryption_test_fixture.h"
#include "ui/screens/encryption/passphrase_dialog.h"
#include "ui/screens/restore/file_tree_models.h"
#include "ui/screens/restore/restore_point_card.h"
#include "ui/screens/restore/restore_screen.h"
#include "ui/screens/restore/select_files_step.h"
#include "ui/screens/restore/source_step.h"
#include "ui/testkit/screenshot.h"

namespace corvane::ui::testing {

namespace fs = std::filesystem;

using FileMap = std::map<std::string, std::string>;

inline FileMap filesBelow(const fs::path& root) {
  FileMap out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Every entry of a zip archive by its base name, read back through libzip.
inline FileMap zipEntries(const fs::path& zip) {
  FileMap out;
  int error = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(zip.c_str(), ZIP_RDONLY, &error), &zip_discard);
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
    const std::string name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen(archive.get(), name.c_str(), 0), &zip_fclose);
    if (!entry) continue;
    std::string bytes;
    std::vector<char> piece(1 << 20);
    for (zip_int64_t got; (got = zip_fread(entry.get(), piece.data(), piece.size())) > 0;) {
      bytes.append(piece.data(), static_cast<std::size_t>(got));
    }
    out[fs::path(name).filename().string()] = std::move(bytes);
  }
  return out;
}

// A destination that passes everything on to `inner`, and tells `onWrite`
// of each write before it is made ("put", "putStream" and the key): the
// test's child stops there for good to be killed at that very moment.
class WatchedBackend : public BackupBackend {
 public:
  using OnWrite = std::function<void(const std::string& op, const std::string& key)>;
  WatchedBackend(std::shared_ptr<BackupBackend> inner, OnWrite onWrite)
      : inner_(std::move(inner)), onWrite_(std::move(onWrite)) {}
  std::string name() const override { return inner_->name(); }
  std::string identity() const override { return inner_->identity(); }
  KeyListing listChecked(const std::string& prefix) override { return inner_->listChecked(prefix); }
  ObjectRead read(const std::string& key) override { return inner_->read(key); }
  ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length) override {
    return inner_->readRange(key, offset, length);
  }
  ObjectRead readRangeInto(const std::string& key, std::int64_t offset, std::span<std::uint8_t> out) override {
    return inner_->readRangeInto(key, offset, out);
  }
  bool put(const std::string& key, ByteSpan bytes) override {
    onWrite_("put", key);
    return inner_->put(key, bytes);
  }
  bool putStream(const std::string& key, ByteSource& source) override {
    onWrite_("putStream", key);
    return inner_->putStream(key, source);
  }
  CreateOutcome createStream(const std::string& key, ByteSource& source) override {
    onWrite_("createStream", key);
    return inner_->createStream(key, source);
  }
  bool remove(const std::string& key) override {
    onWrite_("remove", key);
    return inner_->remove(key);
  }
  std::optional<std::string> objectVersion(const std::string& key) override { return inner_->objectVersion(key); }
  std::optional<std::int64_t> objectSize(const std::string& key) override { return inner_->objectSize(key); }

 private:
  std::shared_ptr<BackupBackend> inner_;
  OnWrite onWrite_;
};

// The account's enumerator (what a window walks) with every destination
// watched by one WatchedBackend each.
inline RotationWalkEnumerator watchedEnumerator(RotationWalkEnumerator inner, WatchedBackend::OnWrite onWrite) {
  auto wrappers = std::make_shared<std::map<BackupBackend*, std::shared_ptr<BackupBackend>>>();
  return [inner = std::move(inner), onWrite = std::move(onWrite), wrappers](RotationWalk walk) {
    auto watch = [&](std::vector<RotationManifestEntry> entries) {
      for (RotationManifestEntry& e : entries) {
        auto& wrapper = (*wrappers)[e.backend.get()];
        if (!wrapper) wrapper = std::make_shared<WatchedBackend>(e.backend, onWrite);
        e.backend = wrapper;
      }
      return entries;
    };
    try {
      return watch(inner(walk));
    } catch (const RotationShortfallError& e) {
      throw RotationShortfallError(e.what(), watch(e.listed()));
    }
  };
}

// The key and rotation services of a window in the test's child process.
struct ChildServices {
  LocalDb db;
  EncryptionAuditService audit{db};
  EncryptionKeyService keys{db, audit, machineProtector()};
  std::unique_ptr<DekRotationService> rotation;
  // Set by the child's work: what each write of the rotation is about to be.
  WatchedBackend::OnWrite onWrite = [](const std::string&, const std::string&) {};
};

// Stops this (child) process for good once `flag` tells the test so.
[[noreturn]] inline void stopHereForGood(const fs::path& flag) {
  std::ofstream(flag) << "stopped";
  for (;;) ::pause();
}

// Rotates in this process until `done` points are moved (the rotation then
// stops there, open).
inline void rotateUntil(DekRotationService& rotation, int done) {
  EncryptionKeyService::instance().beginDekRotation(kGoodPassphrase);
  const DekRotationPlan plan = rotation.plan();
  rotation.rotate(plan.rotationId, [done](const DekRotationProgress& item) {
    return dynamic_cast<const DekRotationChunkProgress*>(&item) || item.manifestsDone < done;
  });
}

class RotationE2eTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    useWorkerThreads();
    runners_ = defaultRunnerFactory();
    db_.saveSetting("service_install_offered", "1");
    EncryptionKeyService::instance().resetForDebug();
    work_.unlockKeystore = [this, unlock = keystoreUnlockWork()] {
      unlock();
      ++startupUnlocks_;
    };
  }
  void TearDown() override {
    UiTest::TearDown();
    rotation_.reset();
    EncryptionKeyService::instance().resetForDebug();
  }

  // The window's rotation service over this test's database (the
  // process-wide one keeps the database of the first test that used it).
  void startWindow() {
    DekRotationService::Options options;
    options.notifier = [](const std::string&, const std::string&) {};
    rotation_ = std::make_unique<DekRotationService>(db_, EncryptionKeyService::instance(), audit_, options);
    rotation_->setManifestEnumerator(accountManifestEnumerator(db_, audit_));
    services_.rotation = rotation_.get();
    services_.audit = &audit_;
    startApp(nullptr, false);
    app().pages().encryption = &services_;
    pump();
  }

  // The source as it is at run `version`: two text files and, with
  // `largeFiles_`, "sub/keep.bin" of 1.5 MiB (restores stream it from its
  // pack a piece at a time).
  void writeSource(int version) {
    const fs::path source = scratch_ / "source";
    fs::create_directories(source);
    std::mt19937 random(static_cast<unsigned>(version));
    std::string noise(120 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>('a' + random() % 26);
    std::ofstream(source / "ledger.txt", std::ios::binary) << "LEDGER-" << version << "-" << noise;
    std::ofstream(source / "notes.txt", std::ios::binary) << "NOTES-" << version << "-" << noise.substr(0, 5000);
    if (largeFiles_) {
      fs::create_directories(source / "sub");
      std::string large(1536 * 1024, '\0');
      for (char& c : large) c = static_cast<char>(random());
      std::ofstream(source / "sub" / "keep.bin", std::ios::binary) << "KEEP-" << version << "-" << large;
    }
  }

  void backUp(const BackupSet& set) {
    const std::size_t before = db_.getBackupJobs(50).size();
    appState().runBackup(set, [](std::exception_ptr) {});
    ASSERT_TRUE(pumpUntil([&] { return db_.getBackupJobs(50).size() > before && appState().runningCount() == 0; },
                          std::chrono::seconds(60)));
    ASSERT_EQ(db_.getBackupJobs(1).front().status(), "completed") << db_.getBackupJobs(1).front().errorMessage().value_or("");
  }

  // `runs` restore points of `set`, each of a new version of the source,
  // remembered to compare the restores with.
  void storePoints(const BackupSet& set, int runs) {
    for (int run = 0; run < runs; ++run) {
      writeSource(++version_);
      FileMap files;
      for (const auto& [path, content] : filesBelow(scratch_ / "source")) files[fs::path(path).filename().string()] = content;
      expected_[set.id() + "/LEDGER-" + std::to_string(version_)] = files;
      backUp(set);
    }
  }

  // Encryption set up ("Stay unlocked" on by default), `sets` sets of
  // `points` restore points each, the window started.
  void setUpSets(int sets, int points) {
    EncryptionKeyService::instance().setPassphrase(kGoodPassphrase);
    const std::vector<std::pair<std::string, std::string>> names = {
        {"set-alpha", "Alpha"}, {"set-beta", "Beta"}, {"set-gamma", "Gamma"}};
    for (int i = 0; i < sets; ++i) sets_.push_back(manualSet(names[static_cast<std::size_t>(i)].first,
                                                             names[static_cast<std::size_t>(i)].second));
    for (const BackupSet& set : sets_) db_.saveBackupSet(set);
    startWindow();
    for (const BackupSet& set : sets_) storePoints(set, points);
  }

  fs::path storeOf(const BackupSet& set) const { return *set.destinations()[0].localPath(); }
  fs::path setFolder(const BackupSet& set) {
    return storeOf(set) / "users" / db_.loadSettings().storagePrefixId() / "sets" / set.id();
  }

  // Which version of the source a restored folder holds ("LEDGER-<n>"),
  // and whether it equals that version.
  void expectSameAsItsRun(const std::string& setId, const FileMap& restored, const std::string& road) {
    const auto ledger = restored.find("ledger.txt");
    if (ledger == restored.end()) {
      ADD_FAILURE() << road << ": no ledger.txt restored";
      return;
    }
    const std::string version = ledger->second.substr(0, ledger->second.find('-', 7));
    const auto expected = expected_.find(setId + "/" + version);
    if (expected == expected_.end()) {
      ADD_FAILURE() << road << ": restored a version never backed up: " << version;
      return;
    }
    EXPECT_TRUE(restored == expected->second) << road << ": " << setId << "/" << version << " differs";
  }

  static FileMap byName(const FileMap& files) {
    FileMap out;
    for (const auto& [path, content] : files) out[fs::path(path).filename().string()] = content;
    return out;
  }

  // Every restore point of every set, restored through the real restore
  // runner with the process's key service, compared with the source as it
  // was at its run.
  void expectEveryPointRestores() {
    RealRestoreRunner runner(db_.loadSettings().storagePrefixId(), sets_);
    const ManifestListResult listed = runner.listManifestsWithDiagnostics();
    EXPECT_EQ(listed.lockedCount, 0);
    EXPECT_EQ(listed.parseErrorCount, 0);
    EXPECT_TRUE(listed.earlierKeyManifests.empty()) << listed.earlierKeyManifests.front();
    ASSERT_EQ(listed.manifests.size(), expected_.size() + extraPoints_);
    for (const ManifestInfo& point : listed.manifests) {
      SCOPED_TRACE(point.key);
      const fs::path target = scratch_ / ("restored-" + std::to_string(++restores_));
      const FileRestoreResult r =
          runner.restore(target.string(), point, {}, RealRestoreRunner::buildTree(point).allFiles());
      ASSERT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
      expectSameAsItsRun(point.backupSetId, byName(filesBelow(target)), "restore runner");
    }
  }

  // Every restore point again by the roads that read a point's file list
  // when it is chosen, from the stored manifest: the Restore page's Browse
  // (heads listed, then readFileList) and `restore run --version` of the
  // real executable, each compared with the source as it was at its run.
  void expectEveryPointRestoresWhenChosen() {
    RealRestoreRunner runner(db_.loadSettings().storagePrefixId(), sets_);
    ManifestListResult listed = runner.listManifestsWithDiagnostics(FileEntries::skip);
    EXPECT_EQ(listed.lockedCount, 0);
    EXPECT_EQ(listed.parseErrorCount, 0);
    EXPECT_TRUE(listed.damagedManifests.empty());
    ASSERT_EQ(listed.manifests.size(), expected_.size() + extraPoints_);
    for (ManifestInfo& point : listed.manifests) {
      SCOPED_TRACE(point.key);
      const fs::path browsed = scratch_ / ("browsed-" + std::to_string(++restores_));
      try {
        runner.readFileList(point);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "Browse: " << e.what();
        continue;
      }
      const FileRestoreResult r =
          runner.restore(browsed.string(), point, {}, RealRestoreRunner::buildTree(point).allFiles());
      ASSERT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
      expectSameAsItsRun(point.backupSetId, byName(filesBelow(browsed)), "Browse");
      expectCommandRestores(point);
    }
  }

  // `restore run --version` of the real executable.
  void expectCommandRestores(const ManifestInfo& point) {
    const fs::path commanded = scratch_ / ("commanded-" + std::to_string(++restores_));
    const clitest::CliRun run = clitest::runProgram(
        clitest::executable(),
        {"restore", "run", point.backupSetName, "--output", commanded.string(), "--version",
         std::to_string(restorePointVersion(point))},
        scratch_);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    expectSameAsItsRun(point.backupSetId, byName(filesBelow(commanded)), "restore run");
  }

  // The newest point of each set through the Restore page: its card, every
  // file marked, "Download as ZIP archive", Start Restore; the archive's
  // entries compared with the source as it was at that run.
  void expectEachNewestPointExportsAsZip() {
    app().mainShell()->select(navIndexOf(QStringLiteral("restore")));
    pump();
    auto* page = qobject_cast<RestoreScreen*>(app().mainShell()->currentPage());
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->step(), 0);
    // A fresh listing: points may have moved between keys since the page
    // listed them.
    page->loadManifests();
    ASSERT_TRUE(pumpUntil([&] { return !page->loading() && !page->counting(); }, std::chrono::seconds(30)));
    for (const BackupSet& set : sets_) {
      SCOPED_TRACE(set.name());
      auto* card = page->findChild<RestorePointCard*>(QStringLiteral("restore.card.%1.0").arg(QString::fromStdString(set.id())));
      ASSERT_NE(card, nullptr);
      QTest::mouseClick(card->action(), Qt::LeftButton, {}, QPoint(4, 4));
      ASSERT_TRUE(pumpUntil([&] { return !page->opening(); }, std::chrono::seconds(30)));
      ASSERT_EQ(page->step(), 1) << lastMessage().toStdString();
      SelectFilesStep* step = page->selectStep();
      QTreeView* tree = step->treeView();
      const QModelIndex root = step->treeModel()->indexOf(step->root());
      tree->scrollTo(root);
      QStyleOptionViewItem option;
      option.initFrom(tree);
      option.rect = tree->visualRect(root);
      option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay |
                        QStyleOptionViewItem::HasDecoration;
      const QRect box = tree->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, tree);
      QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, box.center());
      pump();
      click(QStringLiteral("restore.select.continue"));
      pump();
      ASSERT_EQ(page->step(), 2);
      QWidget* panel = page->destinationPanel();
      QTest::mouseClick(panel->findChild<QAbstractButton*>(QStringLiteral("restore.mode.zip")), Qt::LeftButton, {},
                        QPoint(4, 4));
      const fs::path zip = scratch_ / ("exported-" + std::to_string(++restores_) + ".zip");
      panel->findChild<QLineEdit*>(QStringLiteral("restore.zipPath"))->setText(QString::fromStdString(zip.string()));
      QTest::mouseClick(panel->findChild<QAbstractButton*>(QStringLiteral("restore.start")), Qt::LeftButton, {},
                        QPoint(4, 4));
      ASSERT_TRUE(pumpUntil(
          [&] {
            advance(std::chrono::milliseconds(100));
            return page->step() == 4;
          },
          std::chrono::seconds(120)));
      auto* title = panel->findChild<QLabel*>(QStringLiteral("restore.complete.title"));
      EXPECT_EQ(title->text(), QStringLiteral("Restore Complete!"))
          << panel->findChild<QLabel*>(QStringLiteral("restore.complete.errorText"))->text().toStdString();
      if (title->text() != QStringLiteral("Restore Complete!")) {
        shoot(&app().window(), QStringLiteral("encryption/rotation-zip-export-failed"));
      }
      expectSameAsItsRun(set.id(), zipEntries(zip), "ZIP export");
      QTest::mouseClick(panel->findChild<QAbstractButton*>(QStringLiteral("restore.done")), Qt::LeftButton, {},
                        QPoint(4, 4));
      pump();
      ASSERT_EQ(page->step(), 0);
    }
  }

  QString lastMessage() const {
    return presenter_.messages.empty() ? QString() : presenter_.messages.back().text;
  }

  // Records of pieces found damaged, on every store.
  std::vector<std::string> damageRecords() const {
    std::vector<std::string> out;
    for (const BackupSet& set : sets_) {
      const fs::path store = *set.destinations()[0].localPath();
      if (!fs::exists(store)) continue;
      for (const auto& e : fs::recursive_directory_iterator(store)) {
        if (e.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(e.path().string());
      }
    }
    return out;
  }

  void expectNothingInClear() {
    for (const BackupSet& set : sets_) {
      for (const auto& [path, bytes] : filesBelow(*set.destinations()[0].localPath())) {
        EXPECT_EQ(bytes.find("LEDGER-"), std::string::npos) << path;
        EXPECT_EQ(bytes.find("NOTES-"), std::string::npos) << path;
        EXPECT_EQ(bytes.find("KEEP-"), std::string::npos) << path;
      }
    }
  }

  BackupEncryptionScreen* openPage() {
    BackupEncryptionScreen* page = openBackupEncryption(app().pages());
    EXPECT_TRUE(pumpUntil([&] { return !page->loading() && !page->busy(); }, std::chrono::seconds(30)));
    return page;
  }

  // Runs `work` in a child process over the key and rotation services a
  // window would build (its rotation walks the account's enumerator, each
  // destination watched through ChildServices::onWrite); waits until the
  // child stops for good (stopHereForGood) and kills it (SIGKILL). The
  // window is closed first and started again afterwards, a new process as
  // far as the keys go.
  void runInChildUntilStopped(const std::function<void(ChildServices&, const fs::path& flag)>& work) {
    app_.reset();
    loop_.runUntilIdle();
    const fs::path flag = scratch_ / ("child-stopped-" + std::to_string(++children_));
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return;
    }
    if (child == 0) {
      {
        ChildServices s;
        s.keys.unlock(kGoodPassphrase);
        DekRotationService::Options options;
        options.notifier = [](const std::string&, const std::string&) {};
        s.rotation = std::make_unique<DekRotationService>(s.db, s.keys, s.audit, options);
        s.rotation->setManifestEnumerator(
            watchedEnumerator(accountManifestEnumerator(s.db, s.audit),
                              [&s](const std::string& op, const std::string& key) { s.onWrite(op, key); }));
        try {
          work(s, flag);
        } catch (const std::exception& e) {
          std::cerr << "child: " << e.what() << "\n";
        }
      }
      ::_exit(3);  // ended before it was stopped: the parent fails the test
    }
    const bool stopped = pumpUntil([&] { return fs::exists(flag); }, std::chrono::seconds(60));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(stopped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended before it reached the moment it was to be killed at";

    EncryptionKeyService::instance().resetForDebug();
    const int unlocks = startupUnlocks_;
    startWindow();
    EXPECT_TRUE(pumpUntil([&] { return startupUnlocks_ > unlocks; }, std::chrono::seconds(30)));
  }

  // The rotation's rows by status.
  std::map<std::string, int> rowsByStatus() {
    std::map<std::string, int> out;
    std::optional<std::string> id = db_.activeDekRotationId();
    if (!id) id = db_.unfinishedDekRotationId();
    if (!id) return out;
    for (const Json& row : db_.listDekRotationProgress(*id)) ++out[row["status"].get<std::string>()];
    return out;
  }

  // `encryption status` of the real executable.
  clitest::CliRun encryptionStatus() {
    return clitest::runProgram(clitest::executable(), {"encryption", "status"}, scratch_);
  }

  // Resume on the Backup Encryption page, to the rotation page's end,
  // giving the pass phrase when the page asks for it (the window does not
  // hold the rotation's previous key). Answers the rotation page's error,
  // if it halted.
  std::optional<std::string> resumeOnThePage(BackupEncryptionScreen* page) {
    auto* resume = page->findChild<QPushButton*>(QStringLiteral("encryption.resumeRotation"));
    if (!resume || !resume->isVisible() || !resume->isEnabled()) {
      ADD_FAILURE() << "Resume is not offered";
      return std::nullopt;
    }
    QTest::mouseClick(resume, Qt::LeftButton);
    DekRotationScreen* rotating = nullptr;
    bool answered = false;
    EXPECT_TRUE(pumpUntil(
        [&] {
          advance(std::chrono::milliseconds(200));
          if (auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current()); dialog && !answered) {
            answered = true;
            dialog->field()->setText(kGoodPassphrase);
            QTest::mouseClick(dialog->findChild<QPushButton*>("passphrase.submit"), Qt::LeftButton);
          }
          rotating = app().window().findChild<DekRotationScreen*>();
          return rotating && (rotating->error() || rotating->complete());
        },
        std::chrono::seconds(60)));
    if (!rotating) return std::string("no rotation page");
    std::optional<std::string> error;
    if (rotating->error()) error = rotating->error()->toStdString();
    if (error) {
      QTest::mouseClick(find<QPushButton>(QStringLiteral("rotation.resumeLater")), Qt::LeftButton);
    }
    EXPECT_TRUE(pumpUntil(
        [&] {
          advance(std::chrono::milliseconds(200));
          auto* open = app().window().findChild<DekRotationScreen*>();
          return (!open || !open->isVisible()) && !page->loading() && !page->busy();
        },
        std::chrono::seconds(30)));
    return error;
  }

  // Abort & Revert on the Backup Encryption page with the pass phrase;
  // answers the message the page showed.
  QString abortOnThePage(BackupEncryptionScreen* page) {
    auto* abortButton = page->findChild<QPushButton*>(QStringLiteral("encryption.abortRotation"));
    if (!abortButton || !abortButton->isVisible()) {
      ADD_FAILURE() << "Abort & Revert is not offered";
      return {};
    }
    const std::size_t before = presenter_.messages.size();
    QTest::mouseClick(abortButton, Qt::LeftButton);
    pump();
    auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
    if (!dialog) {
      ADD_FAILURE() << "no pass-phrase dialog";
      return {};
    }
    dialog->field()->setText(kGoodPassphrase);
    QTest::mouseClick(dialog->findChild<QPushButton*>("passphrase.submit"), Qt::LeftButton);
    EXPECT_TRUE(pumpUntil([&] { return presenter_.messages.size() > before && !page->busy() && !page->loading(); },
                          std::chrono::seconds(60)));
    return lastMessage();
  }

  EncryptionAuditService audit_{db_};
  std::unique_ptr<DekRotationService> rotation_;
  EncryptionSeams services_;
  std::string firstFingerprint_;
  std::atomic<int> startupUnlocks_{0};
  std::vector<BackupSet> sets_;
  std::map<std::string, FileMap> expected_;  // "<set id>/LEDGER-<n>" -> files by name
  bool largeFiles_ = false;
  // Points of runs that stored an unchanged source again (compared with the
  // version they hold, like every other).
  std::size_t extraPoints_ = 0;
  int restores_ = 0;
  int version_ = 0;
  int children_ = 0;
};

}  // namespace corvane::ui::testing
