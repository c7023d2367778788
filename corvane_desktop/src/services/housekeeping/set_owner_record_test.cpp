// The owner record of a set on a destination, read the way every backup run
// reads it before it stores: a record of another installation refuses the
// run, one of this installation lets it store, no record lets it run as
// before, and a record that cannot be read or is no owner record refuses
// the run (never taken for "no record").

#include "services/housekeeping/set_owner_record.h"

#include <gtest/gtest.h>

#include "services/housekeeping/faulty_backend_test_fixture.h"
#include "services/housekeeping/store_test_fixture.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

using testing_support::FaultyBackend;

// Objects are stored through local_ while the code under test reads through faulty_, built over
// the same LocalBackend, so a read failure set up on faulty_ does not disturb preparing the
// object.
class SetOwnerRecordTest : public testing_support::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    local_ = std::make_unique<LocalBackend>((scratch() / "dest").string(), "Local PC");
    faulty_ = std::make_unique<FaultyBackend>(*local_);
  }
  // An ASSERT in a helper returns from the helper only: after a refused put the test is marked
  // failed, but its remaining lines still run.
  void store(const std::string& body) { ASSERT_TRUE(local_->put(key(), toBytes(body))); }
  static std::string key() { return ownerRecordKey("u1", "docs"); }

  std::unique_ptr<LocalBackend> local_;
  std::unique_ptr<FaultyBackend> faulty_;
};

TEST_F(SetOwnerRecordTest, ARecordIsWrittenAndReadBackWithEveryField) {
  EXPECT_EQ(key(), "users/u1/sets/docs/owner.json");
  const SetOwnerRecord written{.installation = "inst-b", .deviceId = "dev-b", .deviceName = "PC-B",
                               .takenOverAt = "2026-03-01T10:20:30.000Z"};
  store(ownerRecordBody(written));
  const OwnerLook look = readOwnerRecord(*faulty_, "u1", "docs");
  // Fatal, since the lines below dereference look.record.
  ASSERT_EQ(look.status, OwnerLook::Status::record);
  EXPECT_EQ(look.record->installation, "inst-b");
  EXPECT_EQ(look.record->deviceId, "dev-b");
  EXPECT_EQ(look.record->deviceName, "PC-B");
  EXPECT_EQ(look.record->takenOverAt, "2026-03-01T10:20:30.000Z");
  EXPECT_EQ(look.record->ownerText(), "PC-B");
  // Without a name the device id, without either "another installation".
  EXPECT_EQ((SetOwnerRecord{.installation = "i", .deviceId = "d"}).ownerText(), "device d");
  EXPECT_EQ((SetOwnerRecord{.installation = "i"}).ownerText(), "another installation");
}

// Each row sets up the object, the read failures and this installation's id, then expects exactly
// one of three outcomes: may store, taken over or unknown.
TEST_F(SetOwnerRecordTest, EachAnswerOfTheDestinationDecidesWhetherTheRunMayStore) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;      // the object's body; none: no object
    int failedReads;                        // reads of the record that fail
    std::optional<std::string> here;        // this installation
    bool mayStore, takenOver, unknown;
    const char* inDetail;
  };
  // One body serves both sides: judged for inst-b it is this installation's own record and the run
  // may store, judged for inst-a it is a take-over.
  const std::string ofB = R"({"owning_installation_id":"inst-b","owning_device_name":"PC-B","taken_over_at":"2026-03-01T10:20:30Z"})";
  // The failed read with no object behind it must come out as unknown: taken for an absent record,
  // it would let a run store although the destination never answered.
  const Case cases[] = {
      {"no record: an older set runs as before", std::nullopt, 0, "inst-a", true, false, false, ""},
      {"this installation's own record", ofB, 0, "inst-b", true, false, false, ""},
      {"another installation's record", ofB, 0, "inst-a", false, true, false, ""},
      {"an installation without an id", ofB, 0, std::nullopt, false, true, false, ""},
      {"a read that fails", ofB, 1, "inst-a", false, false, true, "the read of users/u1/sets/docs/owner.json failed"},
      {"a failed read with no object behind", std::nullopt, 1, "inst-a", false, false, true, "failed"},
      {"an object that is no JSON", std::string("{not json"), 0, "inst-a", false, false, true, "is not an owner record"},
      {"JSON without an installation", std::string(R"({"owning_device_id":"d"})"), 0, "inst-a", false, false, true,
       "is not an owner record"},
      {"an empty installation", std::string(R"({"owning_installation_id":""})"), 0, "inst-b", false, false, true,
       "is not an owner record"},
      {"a JSON array", std::string("[]"), 0, "inst-a", false, false, true, "is not an owner record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows share one key, so the body left by the row before must go first, or a row without
    // an object would be judged on it.
    local_->remove(key());
    if (c.stored) store(*c.stored);
    {
      auto lock = faulty_->lock();
      // Set in every row, also to 0, so a failure left unused by one row cannot reach the next.
      faulty_->failReadsLeft[key()] = c.failedReads;
    }
    const OwnerVerdict verdict = judgeOwnerRecord(*faulty_, "u1", "docs", c.here);
    EXPECT_EQ(verdict.mayStore(), c.mayStore);
    EXPECT_EQ(verdict.takenOver.has_value(), c.takenOver);
    // Fatal because verdict.unknown is dereferenced below; it ends the whole test, so later rows
    // are not run.
    ASSERT_EQ(verdict.unknown.has_value(), c.unknown);
    if (c.unknown) {
      EXPECT_NE(verdict.unknown->detail.find(c.inDetail), std::string::npos) << verdict.unknown->detail;
      // Refused in the destination's words, never stored.
      const std::string text = ownerUnknownText("Local PC (/mnt/backups)", *verdict.unknown);
      // rfind from position 0 can match only at the start, which makes this a starts-with check.
      EXPECT_EQ(text.rfind("Local PC (/mnt/backups) did not tell which installation runs this set (", 0), 0u) << text;
      EXPECT_NE(text.find("so nothing was stored there"), std::string::npos) << text;
    }
  }
}

TEST_F(SetOwnerRecordTest, TheRefusalNamesTheNewOwnerTheTimeAndTheDestination) {
  // A time that does not parse is shown as stored, so the whole sentence can be compared without
  // depending on the machine's time zone.
  const SetOwnerRecord record{.installation = "inst-b", .deviceName = "PC-B", .takenOverAt = "not a time"};
  EXPECT_EQ(takenOverRefusal("Docs", record, "Local PC (/mnt/backups)"),
            "\"Docs\" was taken over by PC-B on not a time, which runs it now: this machine no longer backs it up, "
            "and nothing was stored (the set's owner record on Local PC (/mnt/backups) says so). To run it here "
            "again, take it over on this machine.");
  const SetOwnerRecord timed{.installation = "inst-b", .takenOverAt = "2026-03-01T10:20:30.000Z"};
  const std::string when = timed.whenText();
  // "YYYY-MM-DD HH:MM" is 10 + 1 + 5 = 16 characters with the space at index 10; fatal so that the
  // index below stays in range.
  ASSERT_EQ(when.size(), 16u) << when;
  EXPECT_EQ(when[10], ' ');
  EXPECT_EQ(when.substr(0, 8), "2026-03-");
}

}  // namespace
}  // namespace corvane
