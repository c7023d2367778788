#pragma once
// Window tests of the Restore page over the real state (the test bed's
// stand-in account, worker threads): sets are stored before the window
// starts, restore points are laid out as manifests in local destination
// folders under the scratch folder (or written by real backups), and the
// page is opened from the rail with a key service of the test's own (cheap
// Argon2id, key files in the scratch home) so the lock cases are real.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTreeView>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "services/housekeeping/store_keys.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/keys_test_fixture.h"
#include "services/protect/machine_protector.h"
#include "services/restore/destination_backends.h"
#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "ui/screens/backup/qstring_print_test_fixture.h"
#include "ui/screens/restore/file_tree_models.h"
#include "ui/screens/restore/restore_point_card.h"
#include "ui/screens/restore/restore_screen.h"
#include "ui/screens/restore/select_files_step.h"
#include "ui/screens/restore/source_step.h"
#include "ui/testkit/screens_test_bed.h"
#include "ui/testkit/screenshot.h"
#include "ui/widgets/encryption_seams.h"

namespace corvane::ui::testing {

inline constexpr const char* kRestorePassphrase = "correct horse battery staple";

class RestorePageTest : public ScreensTest {
 public:  // the case tables' setups call the helpers
  void SetUp() override {
    ScreensTest::SetUp();
    EncryptionKeyService::Options options;
    options.setupParams = [](Bytes salt) { return testing_support::fastKdfParams(std::move(salt)); };
    keys_ = std::make_unique<EncryptionKeyService>(db_, audit_, protector_, options);
    services_.keys = keys_.get();
  }
  void TearDown() override {
    ScreensTest::TearDown();
    keys_.reset();
  }

  std::filesystem::path folder(const std::string& name) { return scratch() / name; }
  DestinationConfig local(const std::string& name) {
    std::filesystem::create_directories(folder(name));
    return DestinationConfig(BackupDestination::localPc, folder(name).string());
  }
  // Stores a set straight into the database (before the window starts).
  BackupSet storeSet(const std::string& id, const std::string& name, std::vector<DestinationConfig> destinations,
                     bool mirror = false) {
    BackupSetFields f;
    f.id = id;
    f.name = name;
    f.includePaths = {(scratch() / "src").string()};
    f.destinations = std::move(destinations);
    f.isRemoteMirror = mirror;
    f.owningDeviceId = mirror ? std::string("0f0e0d0c-0b0a-4908-8706-050403020100") : deviceId_;
    BackupSet set(std::move(f));
    db_.saveBackupSet(set);
    return set;
  }
  // One run's manifest as the runners write it (keys in the writers'
  // order, the file list last) in a local destination folder; `body` adds
  // or replaces keys (type, vms, databases, files, ...).
  nlohmann::ordered_json manifestOf(const BackupSet& set, std::int64_t completedMs, const Json& body,
                                    const std::string& destinationId) {
    nlohmann::ordered_json m;
    m["version"] = 1;
    if (body.contains("type")) m["type"] = body["type"];
    m["backup_set_id"] = set.id();
    m["backup_set_name"] = set.name();
    m["user_id"] = userId();
    m["started_at"] = localIsoString(fromEpochMillis(completedMs - 1000));
    m["completed_at"] = localIsoString(fromEpochMillis(completedMs));
    m["include_paths"] = Json::array({(scratch() / "src").string()});
    m["destination_id"] = destinationId;
    for (const auto& [key, value] : body.items()) {
      if (key != "files" && key != "type") m[key] = value;
    }
    m["files"] = body.contains("files") ? body["files"] : Json::array();
    return m;
  }
  void putManifest(const std::filesystem::path& destination, const BackupSet& set, std::int64_t completedMs,
                   const Json& body = Json::object(), bool encrypted = false) {
    const nlohmann::ordered_json manifest = manifestOf(set, completedMs, body, "local_pc");
    if (encrypted) {
      auto encryptor = keys_->encryptor();
      ASSERT_NE(encryptor, nullptr) << "unlock the key service first";
      const Json wrapped = wrapManifestWithBodyEncryption(*encryptor, Json::parse(manifest.dump()), *keys_->kdfParams(),
                                                          keys_->masterKeyEnvelope());
      putRaw(destination, set, completedMs, wrapped.dump());
      return;
    }
    putRaw(destination, set, completedMs, manifest.dump());
  }
  void putRaw(const std::filesystem::path& destination, const BackupSet& set, std::int64_t ms, const std::string& text) {
    const auto dir = destination / setPrefix(set.id()) / "manifests";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / (std::to_string(ms) + ".json"), std::ios::binary) << text;
  }
  // Marks a run's point as a failed run's the way runs of older builds did:
  // an object under the set's "incomplete/" folder beside its manifest.
  void markIncomplete(const std::filesystem::path& destination, const BackupSet& set, std::int64_t ms) {
    const std::string key = incompletePointMarkerKey(setPrefix(set.id()) + "manifests/" + std::to_string(ms) + ".json");
    std::filesystem::create_directories((destination / key).parent_path());
    std::ofstream(destination / key, std::ios::binary) << "{}";
  }
  // What a failed run records in its manifest's head: `failed` items, the
  // first of them named.
  static Json failedRunBody(const std::vector<std::string>& named, std::int64_t failed) {
    return {{"run_complete", false}, {"failed_item_count", failed}, {"failed_items", named}};
  }
  // The same manifest on the built-in cloud (the bed's S3 peer).
  void putCloudManifest(const BackupSet& set, std::int64_t completedMs, const Json& body = Json::object()) {
    auto backend = installedDestinationBackendFactory()(DestinationConfig(BackupDestination::cloud));
    ASSERT_TRUE(backend->put(setPrefix(set.id()) + "manifests/" + std::to_string(completedMs) + ".json",
                             toBytes(manifestOf(set, completedMs, body, "cloud").dump())));
  }
  static Json fileEntry(const std::string& relativePath, std::int64_t size) {
    return {{"path", "/src/" + relativePath},         {"relative_path", relativePath},
            {"hash", std::string(64, 'a')},          {"size", size},
            {"modified_at", "2026-01-02T03:04:05.678"}, {"storage_key", std::string(64, 'a')}};
  }
  static Json filesBody(const std::vector<std::pair<std::string, std::int64_t>>& files) {
    Json list = Json::array();
    for (const auto& [path, size] : files) list.push_back(fileEntry(path, size));
    return {{"files", list}};
  }

  // Starts the window and opens the Restore page; waits for its listing.
  RestoreScreen* openPage() {
    if (!app_) startApp();
    app().pages().encryption = &services_;
    app().mainShell()->select(navIndexOf(QStringLiteral("restore")));
    pump();
    page_ = qobject_cast<RestoreScreen*>(app().mainShell()->currentPage());
    EXPECT_NE(page_, nullptr);
    waitListed();
    return page_;
  }
  // Listed, and the cards of older restore points counted.
  void waitListed() { EXPECT_TRUE(pumpUntil([&] { return page_ && !page_->loading() && !page_->counting(); })); }
  void waitOpened() { EXPECT_TRUE(pumpUntil([&] { return page_ && !page_->opening(); })); }

  template <class W = QWidget>
  W* inPage(const QString& name) const {
    return page_->findChild<W*>(name);
  }
  bool shown(const QString& name) const {
    QWidget* w = inPage(name);
    return w && w->isVisibleTo(page_);
  }
  QString labelText(const QString& name) const {
    auto* label = inPage<QLabel>(name);
    return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
  }
  std::vector<RestorePointCard*> cards() const { return page_->sourceStep()->cards(); }
  RestorePointCard* card(const std::string& setId, std::size_t destination) const {
    return page_->findChild<RestorePointCard*>(
        QStringLiteral("restore.card.%1.%2").arg(QString::fromStdString(setId)).arg(destination));
  }
  template <class W = QWidget>
  static W* inCard(RestorePointCard* card, const char* name) {
    return card ? card->findChild<W*>(QString::fromLatin1(name)) : nullptr;
  }
  void press(QWidget* w) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isEnabled());
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(4, 4));
    pump();
  }
  QString lastMessage() const {
    return presenter_.messages.empty() ? QString() : presenter_.messages.back().text;
  }
  void shot(const QString& name, QSize size = {}) {
    shoot(&app().window(), QStringLiteral("restore/") + name, size);
    if (size.isValid()) app().window().resize(1120, 720);
  }

  RestoreScreen* page_ = nullptr;
  LocalMachineProtector protector_;
  EncryptionAuditService audit_{db_, [] { return std::string("native=portable"); }};
  std::unique_ptr<EncryptionKeyService> keys_;
  EncryptionSeams services_;
};

}  // namespace corvane::ui::testing
