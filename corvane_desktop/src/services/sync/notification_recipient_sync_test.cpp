// Recipients of notification e-mails across two devices of one account and
// the portal, against the stand-in; the normalisation of the setting; the
// heartbeat interval clamp.

#include "services/sync/notification_recipient_sync.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "services/sync/backup_set_sync_test_fixture.h"
#include "services/sync/heartbeat_interval.h"

namespace corvane {
namespace {

using testing::SyncTest;

TEST(NotificationEmailsTest, NormalisedOncePerAddressInLowerCase) {
  EXPECT_EQ(normaliseNotificationEmails({" Ada@Example.COM ", "ada@example.com", "no-domain@", "bob@host",
                                         "a b@x.org", "@x.org", "x@.org", "x@a.b.", "Carl@x.org"}),
            (std::vector<std::string>{"ada@example.com", "x@a.b.", "carl@x.org"}));
  EXPECT_TRUE(normaliseNotificationEmails({"", "  "}).empty());
}

TEST(HeartbeatIntervalTest, ClampedToFiveMinutesUpToOneDay) {
  struct Case {
    std::optional<std::int64_t> setting;
    std::int64_t minutes;
  };
  // The values sit below, on and above both bounds: -3 and 1 rise to 5, 2000 falls to 1440, and 5
  // and 1440 stay. A missing setting gives 60 minutes, not the lower bound.
  for (const Case& c : std::vector<Case>{{1, 5}, {-3, 5}, {5, 5}, {60, 60}, {1440, 1440}, {2000, 1440},
                                        {std::nullopt, 60}}) {
    SCOPED_TRACE(c.setting ? std::to_string(*c.setting) : "none");
    EXPECT_EQ(heartbeatInterval(c.setting), std::chrono::minutes(c.minutes));
  }
}

class RecipientSyncTest : public SyncTest {
 protected:
  // Sorted, so the comparisons do not depend on the order in which the account lists its rows.
  std::vector<std::string> accountList() {
    std::vector<std::string> out;
    for (const auto& row : api_->listNotificationEmails()) out.push_back(row["email"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string idOf(const std::string& address) {
    // dump() on a JSON string would keep its quotes, so a string id is taken with get and dump()
    // serves only ids of other types.
    for (const auto& row : api_->listNotificationEmails())
      if (row["email"] == address) return row["id"].is_string() ? row["id"].get<std::string>() : row["id"].dump();
    return "";
  }
};

TEST_F(RecipientSyncTest, EachDeviceSendsOnlyItsOwnEdits) {
  NotificationRecipientSync a(*api_, *db_);
  ::setenv("PROGRAMDATA", (scratch_ / "device-b").c_str(), 1);
  // Constructed after PROGRAMDATA names the device-b folder, so that b keeps a synchronised list
  // of its own. With one shared list, a and b would act as a single device.
  LocalDb dbB;
  dbB.db();
  NotificationRecipientSync b(*api_, dbB);

  EXPECT_EQ(a.sync(userId_, {"a@x.com", "B@x.com"}).added, (std::vector<std::string>{"a@x.com", "b@x.com"}));
  // A device's first synchronisation adds and deletes nothing it did not add.
  auto first = b.sync(userId_, {"c@x.com"});
  EXPECT_EQ(first.added, std::vector<std::string>{"c@x.com"});
  EXPECT_TRUE(first.deleted.empty());
  EXPECT_EQ(accountList(), (std::vector<std::string>{"a@x.com", "b@x.com", "c@x.com"}));

  // A removes b: only b goes, not B's c.
  EXPECT_EQ(a.sync(userId_, {"a@x.com"}).deleted, std::vector<std::string>{"b@x.com"});
  EXPECT_EQ(accountList(), (std::vector<std::string>{"a@x.com", "c@x.com"}));
  auto quiet = b.sync(userId_, {"c@x.com"});
  EXPECT_TRUE(quiet.added.empty() && quiet.deleted.empty());

  // The portal deletes a and adds d: A neither brings a back nor deletes d.
  api_->deleteNotificationEmail(idOf("a@x.com"));
  api_->createNotificationEmail("d@x.com");
  auto afterPortal = a.sync(userId_, {"a@x.com"});
  EXPECT_TRUE(afterPortal.added.empty() && afterPortal.deleted.empty());
  EXPECT_EQ(accountList(), (std::vector<std::string>{"c@x.com", "d@x.com"}));

  // An emptied setting deletes only what this device had synchronised.
  auto emptied = b.sync(userId_, {});
  EXPECT_EQ(emptied.deleted, std::vector<std::string>{"c@x.com"});
  EXPECT_EQ(accountList(), std::vector<std::string>{"d@x.com"});
}

TEST_F(RecipientSyncTest, FailedEditsAreSentAgainAndAFailedListingSendsNothing) {
  NotificationRecipientSync sync(*api_, *db_);
  standin::AccountBackendFault down;
  down.method = "GET";
  down.pathPrefix = "/functions/v1/notification-emails";
  down.status = 503;
  down.body = R"({"error":"down"})";
  // The first matching request uses the fault up: accountList() below lists through the same path
  // and has to succeed.
  server_->addFault(down);
  auto failed = sync.sync(userId_, {"a@x.com"});
  EXPECT_TRUE(failed.error);
  EXPECT_TRUE(accountList().empty());
  EXPECT_FALSE(db_->getSetting(kNotificationEmailsSyncedKey));

  replyOnce("POST", "/notification-emails", R"({"error":"boom"})", 500);
  auto addFailed = sync.sync(userId_, {"a@x.com", "b@x.com"});
  EXPECT_EQ(addFailed.failed, std::vector<std::string>{"a@x.com"});
  EXPECT_EQ(addFailed.added, std::vector<std::string>{"b@x.com"});
  EXPECT_EQ(sync.sync(userId_, {"a@x.com", "b@x.com"}).added, std::vector<std::string>{"a@x.com"});

  standin::AccountBackendFault refuse;
  refuse.method = "DELETE";
  refuse.pathPrefix = "/functions/v1/notification-emails";
  refuse.status = 500;
  refuse.body = R"({"error":"boom"})";
  server_->addFault(refuse);
  EXPECT_EQ(sync.sync(userId_, {"b@x.com"}).failed, std::vector<std::string>{"a@x.com"});
  EXPECT_EQ(sync.sync(userId_, {"b@x.com"}).deleted, std::vector<std::string>{"a@x.com"});
  EXPECT_EQ(accountList(), std::vector<std::string>{"b@x.com"});
}

TEST_F(RecipientSyncTest, ListOfAnotherAccountCountsAsNoSynchronisation) {
  api_->createNotificationEmail("kept@x.com");
  // The address is in the stored list and missing from the setting, which would be a deletion if
  // the list were this account's. The differing account id alone keeps it.
  db_->saveSetting(kNotificationEmailsSyncedKey, R"({"account":"someone-else","emails":["kept@x.com"]})");
  NotificationRecipientSync sync(*api_, *db_);
  EXPECT_TRUE(sync.sync(userId_, {}).deleted.empty());
  EXPECT_EQ(accountList(), std::vector<std::string>{"kept@x.com"});
}

}  // namespace
}  // namespace corvane
