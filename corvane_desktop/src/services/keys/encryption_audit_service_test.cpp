/*
 * Runs the audit service against a real SQLite database in a scratch folder, with a faked cipher
 * status. Events are written through record() and read back through recent(), so encoding, storage
 * order and decoding are checked together. Other tests take the database factory away to prove
 * that errors stay inside the service, and feed odd rows and status texts straight to the parsing
 * functions.
 */
#include "services/keys/encryption_audit_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/keys/keys_test_fixture.h"

namespace corvane {
namespace {

class AuditLogTest : public testing_support::ScratchTest {
 protected:
  // Members are initialised before this body runs, so db_ exists before the factory does. The
  // factory has to be in place by the first query, not when LocalDb is built.
  AuditLogTest() { installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>()); }
  // The factory is global, so it is removed again to keep it from leaking into other tests.
  ~AuditLogTest() override { installDatabaseFactory(nullptr); }

  LocalDb db_;
  // Read afresh on every record, so a test can change the backend between two events.
  std::string status_ = "native=bcrypt-windows (candidate)";
  // Declared after db_, because it keeps a reference to it.
  EncryptionAuditService audit_{db_, [this] { return status_; }};
};

TEST_F(AuditLogTest, RecordAddsCipherBackendUnlessGiven) {
  audit_.record(std::string("plain"), EncryptionAuditOutcome::success, EncryptionAuditEventType::lock);
  audit_.record(std::string("own"), EncryptionAuditOutcome::failure, EncryptionAuditEventType::unlockFailed,
                Json{{"cipher_backend", "mine"}, {"verifier_version", 2}});
  status_ = "native=unavailable (no bcrypt)";
  audit_.record(std::nullopt, EncryptionAuditOutcome::success, EncryptionAuditEventType::unlock);

  auto entries = audit_.recent();
  ASSERT_EQ(entries.size(), 3u);
  // The newest entry comes first, so index 2 is the first event recorded.
  EXPECT_EQ(entries[2].metadata->dump(), R"({"cipher_backend":"bcrypt-windows"})");
  EXPECT_EQ(entries[2].eventType, EncryptionAuditEventType::lock);
  EXPECT_EQ(entries[2].detail, "plain");
  // The caller's "mine" is kept, although the status names another backend at that moment.
  EXPECT_EQ(entries[1].metadata->dump(), R"({"cipher_backend":"mine","verifier_version":2})");
  EXPECT_EQ(entries[1].outcome, EncryptionAuditOutcome::failure);
  EXPECT_EQ(entries[0].metadata->dump(), R"({"cipher_backend":"portable"})");
  EXPECT_FALSE(entries[0].detail);
  EXPECT_GT(entries[0].timestamp.time_since_epoch().count(), 0);
}

// A single NaN sends the whole map down the text path: 3 becomes "3" and null becomes an empty
// string. The backend comes last because the JSON type keeps insertion order.
TEST_F(AuditLogTest, UnrepresentableMetadataIsStoredAsText) {
  audit_.record(std::string("x"), EncryptionAuditOutcome::success, EncryptionAuditEventType::lock,
                Json{{"ratio", std::numeric_limits<double>::quiet_NaN()}, {"n", 3}, {"none", nullptr}});
  auto entries = audit_.recent();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].metadata->dump(), R"({"ratio":"NaN","n":"3","none":"","cipher_backend":"bcrypt-windows"})");
}

TEST_F(AuditLogTest, RecentIsTheNewest200AndClearLeavesOneRow) {
  // Rows with one shared timestamp come back by id, highest first.
  for (int i = 0; i < 250; ++i) {
    // Inserted directly, past the service, because record() takes no timestamp and the test needs
    // equal ones.
    db_.db().insert("encryption_audit_log", Json{{"timestamp", "2026-01-01T00:00:00.000Z"},
                                                 {"event_type", "lock"},
                                                 {"outcome", "success"},
                                                 {"detail", std::to_string(i)}});
  }
  audit_.record(std::string("newest"), EncryptionAuditOutcome::success, EncryptionAuditEventType::unlock);
  auto entries = audit_.recent();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries[0].detail, "newest");
  EXPECT_EQ(entries[1].detail, "249");
  // The 200 entries are "newest" and 199 of the shared-time rows, counting down from 249 to 51.
  EXPECT_EQ(entries[199].detail, "51");
  // The count covers the whole table, 250 + 1 rows, and is not capped at 200 as recent() is.
  EXPECT_EQ(audit_.count(), 251);

  audit_.clear();
  // The one row left is the record of the clearing itself.
  EXPECT_EQ(audit_.count(), 1);
  entries = audit_.recent();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].eventType, EncryptionAuditEventType::logCleared);
  EXPECT_EQ(entries[0].detail, "Audit log cleared by user");
}

TEST_F(AuditLogTest, NeverRaisesWhenTheDatabaseIsGone) {
  // Undoes the fixture's setup; a new LocalDb is used so that no connection opened earlier can
  // answer.
  installDatabaseFactory(nullptr);
  LocalDb broken;
  EncryptionAuditService audit(broken, [] { return std::string("x"); });
  EXPECT_NO_THROW(audit.record(std::string("x"), EncryptionAuditOutcome::success, EncryptionAuditEventType::lock));
  // Covers two failures in one call, the delete and the record that follows it.
  EXPECT_NO_THROW(audit.clear());
  EXPECT_TRUE(audit.recent().empty());
  EXPECT_EQ(audit.count(), 0);
}

TEST(AuditEntryFromRow, KeepsWhatItCannotInterpret) {
  // Every column here is present but unusable or unknown. The metadata is valid JSON yet an array,
  // so it is refused for its type and not for its syntax.
  EncryptionAuditEntry e = EncryptionAuditEntry::fromRow(Json{{"id", 7.9},
                                                              {"timestamp", "yesterday"},
                                                              {"event_type", "somethingNew"},
                                                              {"outcome", "maybe"},
                                                              {"detail", nullptr},
                                                              {"metadata_json", "[1,2]"}});
  EXPECT_EQ(e.id, 7);
  EXPECT_EQ(e.timestamp, SystemTime{});
  EXPECT_FALSE(e.eventType);
  EXPECT_EQ(e.eventTypeName, "somethingNew");
  EXPECT_FALSE(e.outcome);
  EXPECT_EQ(e.outcomeName, "maybe");
  EXPECT_FALSE(e.detail);
  EXPECT_FALSE(e.metadata);
  // Broken JSON must read as no metadata instead of raising a parse error.
  EXPECT_FALSE(EncryptionAuditEntry::fromRow(Json{{"metadata_json", "{not json"}}).metadata);
  // A row without any columns yields the default entry.
  EXPECT_EQ(EncryptionAuditEntry::fromRow(Json::object()).id, 0);
}

TEST(CipherBackendSlug, FromStatusText) {
  EXPECT_EQ(cipherBackendSlugFromStatus("native=bcrypt-windows (candidate)"), "bcrypt-windows");
  EXPECT_FALSE(cipherBackendFailureFromStatus("native=bcrypt-windows (candidate)"));
  EXPECT_EQ(cipherBackendSlugFromStatus("native=unavailable (library missing)"), "portable");
  EXPECT_EQ(cipherBackendFailureFromStatus("native=unavailable (library missing)"), "library missing");
  // The word is present but the parentheses are empty, so there is no reason to report.
  EXPECT_FALSE(cipherBackendFailureFromStatus("native=unavailable ()"));
  EXPECT_EQ(cipherBackendSlugFromStatus("something else"), "unknown");
}

}  // namespace
}  // namespace corvane
