// Secrets of destinations at rest: never in the clear in the file, read back
// by every LocalDb of the machine, and never silently stored in the clear.
#include "services/database/destination_secrets.h"

#include "platform/atomic_file.h"
#include "services/database/local_db_test_fixture.h"

namespace corvane {
namespace {

using DestinationSecretsTest = testing::LocalDbTest;

class RefusingProtector : public MachineProtector {
 public:
  DpapiResult protect(ByteSpan) override { return DpapiResult::failure("refused by test"); }
  DpapiResult unprotect(ByteSpan) override { return DpapiResult::failure("refused by test"); }
};

const char* const kS3Secret = "wJalrXUtnFEMI-S3-SECRET";
const char* const kAzureKey = "QXp1cmVTaGFyZWRLZXk=AZURE";

BackupSet setWithSecrets() {
  return BackupSet(
      {.id = "s1",
       .name = "Cloudy",
       .destinations = {DestinationConfig(BackupDestination::s3Compatible, std::nullopt,
                                          Json{{"endpoint", "http://127.0.0.1:9000"}, {"bucket", "b"},
                                               {"access_key", "AKIDVISIBLE"}, {"secret_key", kS3Secret}}),
                        DestinationConfig(BackupDestination::azureBlob, std::nullopt,
                                          Json{{"account", "acct"}, {"container", "c"}, {"access_key", kAzureKey}}),
                        DestinationConfig(BackupDestination::localPc, "/mnt/b")}});
}

bool fileContains(const std::filesystem::path& dir, const std::string& needle) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = readFile(entry.path());
    std::string text(bytes.begin(), bytes.end());
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(DestinationSecretsTest, SecretsAreProtectedInTheFileAndReadBackInTheClear) {
  LocalDb db;
  db.saveBackupSet(setWithSecrets());
  std::string stored = db.db().query("SELECT destinations FROM backup_sets").front()["destinations"].get<std::string>();
  EXPECT_EQ(stored.find(kS3Secret), std::string::npos);
  EXPECT_EQ(stored.find(kAzureKey), std::string::npos);
  EXPECT_NE(stored.find("AKIDVISIBLE"), std::string::npos);  // the S3 key id is no secret
  EXPECT_NE(stored.find(kProtectedSecretMarker), std::string::npos);
  db.db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_FALSE(fileContains(dbPath().parent_path(), kS3Secret));
  EXPECT_FALSE(fileContains(dbPath().parent_path(), kAzureKey));

  // Another process (a new factory, a new protector) reads the secrets back.
  installDesktopDatabaseFactory();
  LocalMachineProtector otherProcess;
  LocalDb other(otherProcess);
  auto sets = other.getBackupSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].toJson(), setWithSecrets().toJson());

  // Saving again does not protect twice.
  other.saveBackupSet(sets[0]);
  EXPECT_EQ(other.getBackupSets()[0].toJson(), setWithSecrets().toJson());
}

TEST_F(DestinationSecretsTest, AFailedProtectionWritesNothing) {
  RefusingProtector refusing;
  LocalDb db(refusing);
  EXPECT_THROW(db.saveBackupSet(setWithSecrets()), StateError);
  EXPECT_TRUE(db.db().query("SELECT * FROM backup_sets").empty());
  // A set without secrets needs no protection and is saved.
  db.saveBackupSet(BackupSet({.id = "plain", .name = "Plain"}));
  EXPECT_EQ(db.getBackupSets().size(), 1u);
}

TEST_F(DestinationSecretsTest, AnUnreadableSecretStaysProtectedAcrossASave) {
  LocalDb writer;
  writer.saveBackupSet(setWithSecrets());

  RefusingProtector refusing;
  LocalDb reader(refusing);
  auto sets = reader.getBackupSets();
  ASSERT_EQ(sets.size(), 1u);  // the set is still listed
  std::string secret = (*sets[0].destinations()[0].cloudConfig())["secret_key"].get<std::string>();
  EXPECT_EQ(secret.rfind(kProtectedSecretMarker, 0), 0u);
  // A save by such a process (say a rename) must not destroy the secret.
  reader.saveBackupSet(sets[0].copyWith({.name = "Renamed"}));
  auto again = writer.getBackupSets();
  EXPECT_EQ((*again[0].destinations()[0].cloudConfig())["secret_key"], kS3Secret);
  EXPECT_EQ(again[0].name(), "Renamed");
}

TEST_F(DestinationSecretsTest, TextsThatAreNoListPassUnchanged) {
  LocalMachineProtector p;
  for (const char* text : {"", "not json", "{}", "[]", "[1, \"x\"]"}) {
    EXPECT_EQ(protectDestinationSecrets(text, p), text);
    EXPECT_EQ(unprotectDestinationSecrets(text, p, "s"), text);
  }
}

}  // namespace
}  // namespace corvane
