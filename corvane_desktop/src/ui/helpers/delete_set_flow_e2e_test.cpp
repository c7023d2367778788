// The deletion of a backup set from a page, end to end: the real dialog
// answered by its buttons, the real AppState with real backups on a local
// folder, the S3 peer and the Azure peer, and the report history at the
// account-backend stand-in.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>

#include "platform/paths.h"
#include "services/jobs/job_backends.h"
#include "services/sync/backup_set_server_row.h"
#include "ui/helpers/delete_set_flow.h"
#include "ui/testkit/screens_test_bed.h"
#include "ui/testkit/screenshot.h"
#include "ui/widgets/delete_backup_set_dialog.h"
#include "ui/widgets/notice_box.h"

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;

// Owner of the set in the mirror test. It must differ from this app's own device id, or the set
// would not come in as a mirror.
constexpr const char* kOtherDevice = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Plays the page: a bare widget with its notice, and a flag that the flow's `done` sets. A test
// usually backs a set up, records its objects and logs, calls open(), answers the dialog, waits
// for the flag and compares what is left with what it recorded.
class DeleteSetFlowTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    startApp();
    page_ = new QWidget;
    page_->setObjectName(QStringLiteral("files"));
    // The page owns the notice, so deleting the page deletes it too; notice_ is a plain pointer
    // and must not be read after that.
    notice_ = new NoticeBox(QStringLiteral("files.notice"), {}, page_);
  }
  void TearDown() override {
    // Null when the test has closed the page itself, and deleting null does nothing. The page goes
    // before the base class takes the app down.
    delete page_.data();
    ScreensTest::TearDown();
  }

  // The order matters to callers that index the list: 0 is the local folder, 1 the S3 peer, 2 the
  // Azure peer.
  std::vector<DestinationConfig> threeDestinations(const std::string& name) {
    return {localDestination(name), s3Destination(), azureDestination()};
  }
  // Opens the dialog for the set as the page would.
  void open(const std::string& setId) {
    flowEnded_ = false;
    // The set must be in db_, as the result is dereferenced unchecked. The flag is cleared first
    // so that an earlier flow cannot satisfy waitForTheFlow().
    runDeleteSetFlow(app().pages(), page_, *db_.getBackupSet(setId), notice_, [this] { flowEnded_ = true; });
    pump();
    ASSERT_NE(dialog(), nullptr);
  }
  DeleteBackupSetDialog* dialog() { return qobject_cast<DeleteBackupSetDialog*>(presenter_.current()); }
  template <class W>
  W* child(const char* name) {
    // Null when no dialog is open or when no child has both this name and this type.
    return dialog() ? dialog()->findChild<W*>(QString::fromLatin1(name)) : nullptr;
  }
  // Asks the app state's list, not the database; the two are checked apart because a removal has
  // to reach both.
  bool listed(const std::string& setId) {
    for (const BackupSet& s : appState().backupSets())
      if (s.id() == setId) return true;
    return false;
  }
  std::vector<std::string> runLogsOf(const std::string& setId) const {
    std::vector<std::string> out;
    const fs::path dir = paths::userDataDir() / "diagnostic-runs";
    // The folder may not exist before the first run, and iterating over a missing folder would
    // throw.
    if (!fs::exists(dir)) return out;
    // The dash closes the id, so a longer id that merely starts with the same digits is not
    // counted.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(setId + "-")) out.push_back(e.path().filename().string());
    return out;
  }
  std::int64_t reportsAtStandin(const std::string& setId) const {
    // COUNT(*) gives one row even when nothing matches, so index 0 exists and reads 0.
    return server_->query("SELECT COUNT(*) AS n FROM reports WHERE backup_set_id = ?", Json::array({setId}))[0]["n"]
        .get<std::int64_t>();
  }
  std::map<std::string, std::vector<std::string>> objectsOf(const std::string& setId,
                                                            const std::vector<DestinationConfig>& destinations) {
    // Keyed by the destination's index, so two snapshots compare destination by destination. One
    // without objects still has an entry, with an empty list.
    std::map<std::string, std::vector<std::string>> out;
    for (std::size_t i = 0; i < destinations.size(); ++i)
      out[std::to_string(i)] = objectsUnder(destinations[i], setPrefix(setId));
    return out;
  }
  // Waits until the flow has ended (its message shown or not).
  bool waitForTheFlow() { return pumpUntil([this] { return flowEnded_; }, std::chrono::seconds(60)); }

  // Guarded because one test deletes the page in the middle of a removal.
  QPointer<QWidget> page_;
  NoticeBox* notice_ = nullptr;  // the page's
  // Set only through `done`, so it stays false when the page is gone before the flow ends.
  bool flowEnded_ = false;
};

// Nothing is ticked here, so only the row and the run logs may go.
TEST_F(DeleteSetFlowTest, DeleteAtOnceDropsTheRowAndLogsAndKeepsDataAndReports) {
  const auto destinations = threeDestinations("keep");
  const fs::path source = writeSource("docs", {{"a.txt", "alpha"}, {"sub/b.txt", std::string(70000, 'b')}});
  ASSERT_TRUE(backUp(fileSet("1700000000001", "Documents", source, destinations)));
  const auto before = objectsOf("1700000000001", destinations);
  // Without objects at the start, the later comparison with `before` would hold for two empty
  // lists and prove nothing.
  for (const auto& [i, keys] : before) ASSERT_FALSE(keys.empty()) << "destination " << i;
  const std::size_t logs = runLogsOf("1700000000001").size();
  ASSERT_EQ(logs, destinations.size()) << "one run log per destination";
  // The report can reach the account after the backup has ended, so it is waited for. The run
  // yields one report, not one for each destination.
  ASSERT_TRUE(pumpUntil([&] { return reportsAtStandin("1700000000001") == 1; }));

  open("1700000000001");
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete")));
  ASSERT_TRUE(waitForTheFlow());

  EXPECT_FALSE(listed("1700000000001"));
  EXPECT_FALSE(db_.getBackupSet("1700000000001"));
  EXPECT_TRUE(runLogsOf("1700000000001").empty());
  EXPECT_EQ(objectsOf("1700000000001", destinations), before);
  EXPECT_EQ(reportsAtStandin("1700000000001"), 1);
  ASSERT_FALSE(presenter_.messages.empty());
  // With three destinations and one log for each, the text reads "Deleted set + 3 logs".
  EXPECT_EQ(presenter_.messages.back().text, QStringLiteral("Deleted set + %1 logs").arg(logs));
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::success);
  EXPECT_EQ(presenter_.messages.back().duration, std::chrono::seconds(4));
  shoot(&app().window(), QStringLiteral("delete_flow/green_message"));
}

// Two sets share the same three destinations and differ only in their prefix, so a wipe that
// reached too far would damage the neighbour.
TEST_F(DeleteSetFlowTest, AWipeEmptiesTheSetsPrefixEverywhereAndSparesItsNeighbour) {
  const auto destinations = threeDestinations("wipe");
  const fs::path gone = writeSource("gone", {{"x.bin", std::string(5000, 'x')}, {"y.txt", "why"}});
  const fs::path kept = writeSource("kept", {{"photo.jpg", std::string(120000, 'p')}, {"notes/n.txt", "note"}});
  ASSERT_TRUE(backUp(fileSet("1700000000002", "Gone", gone, destinations)));
  const BackupSet neighbour = fileSet("1700000000003", "Kept", kept, destinations);
  ASSERT_TRUE(backUp(neighbour));
  std::size_t objects = 0;
  // Counted before the removal, since the summary names how many objects and logs went and they
  // can no longer be counted afterwards.
  for (const auto& [i, keys] : objectsOf("1700000000002", destinations)) objects += keys.size();
  const std::size_t logs = runLogsOf("1700000000002").size();

  open("1700000000002");
  // Ticking the wipe changes the button's caption to "Delete + wipe data" and locks it until the
  // set's name is typed.
  child<QCheckBox>("deleteSet.wipe")->click();
  EXPECT_FALSE(presenter_.press(QStringLiteral("Delete + wipe data"))) << "the name gate holds";
  // Has to equal the set's name for the button to open; the refused press above left the dialog in
  // place.
  QTest::keyClicks(child<QLineEdit>("deleteSet.confirmName"), QStringLiteral("Gone"));
  child<QCheckBox>("deleteSet.reports")->click();
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete + wipe data")));
  ASSERT_TRUE(waitForTheFlow());

  for (const auto& [i, keys] : objectsOf("1700000000002", destinations)) EXPECT_TRUE(keys.empty()) << i;
  EXPECT_EQ(reportsAtStandin("1700000000002"), 0) << "the report history went with the ticked row";
  EXPECT_EQ(reportsAtStandin("1700000000003"), 1);
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::success);
  EXPECT_EQ(presenter_.messages.back().text,
            QStringLiteral("Deleted set + %1 backup files + %2 logs + 1 report").arg(objects).arg(logs));
  // Restoring the neighbour from each destination in turn checks the content of its objects, which
  // a list of keys would not show.
  for (std::size_t i = 0; i < destinations.size(); ++i)
    EXPECT_EQ(restoreDiffers(neighbour, i, kept), "") << "destination " << i;
}

TEST_F(DeleteSetFlowTest, AStoppedPeerIsOneFailedStepInAmberAndTheRowGoesAllTheSame) {
  // A peer of this test's own, so that stopping it does not take the shared one away from other
  // tests.
  auto peer = ownS3Peer();
  const std::vector<DestinationConfig> destinations = {localDestination("down"), s3Destination(peer->baseUrl())};
  const fs::path source = writeSource("down", {{"a.txt", "alpha"}});
  ASSERT_TRUE(backUp(fileSet("1700000000004", "Down", source, destinations)));
  // Stopped after the backup and before the deletion: the objects were stored, but the wipe can no
  // longer reach them.
  peer.reset();

  open("1700000000004");
  child<QCheckBox>("deleteSet.wipe")->click();
  QTest::keyClicks(child<QLineEdit>("deleteSet.confirmName"), QStringLiteral("Down"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete + wipe data")));
  ASSERT_TRUE(waitForTheFlow());

  EXPECT_FALSE(listed("1700000000004"));
  // Only the local folder is checked, because the stopped peer cannot be asked what it still
  // holds.
  EXPECT_TRUE(objectsUnder(destinations[0], setPrefix("1700000000004")).empty());
  ASSERT_FALSE(presenter_.messages.empty());
  const MessageRecord& m = presenter_.messages.back();
  EXPECT_TRUE(m.text.startsWith(QStringLiteral("Deleted set + "))) << m.text.toStdString();
  // One destination out of reach counts as one failed step, however many objects it holds.
  EXPECT_TRUE(m.text.endsWith(QStringLiteral(" — 1 step failed"))) << m.text.toStdString();
  EXPECT_EQ(m.kind, MessageKind::warning);
  EXPECT_EQ(m.duration, std::chrono::seconds(8));
  shoot(&app().window(), QStringLiteral("delete_flow/amber_message"));
}

TEST_F(DeleteSetFlowTest, ASetThatRunsIsRefusedInThePagesNoticeAndKeepsEveryObject) {
  const std::vector<DestinationConfig> destinations = {localDestination("busy"), s3Destination()};
  const fs::path source = writeSource("busy", {{"a.txt", "alpha"}});
  ASSERT_TRUE(backUp(fileSet("1700000000005", "Busy", source, destinations)));
  const auto before = objectsOf("1700000000005", destinations);
  // A second run that lasts: a new large file through a slow upload limit.
  writeSource("busy", {{"large.bin", std::string(3 * 1024 * 1024, 'L')}});
  // The limit makes 3 MiB of new data take long enough for the set to be still running while the
  // dialog is answered.
  BackupSet slow = db_.getBackupSet("1700000000005")->copyWith({.bandwidthLimitKbps = std::int64_t{64}});
  appState().updateBackupSet(slow);
  pump();
  // Reads the set back from the database so that the run starts with the new limit.
  appState().runBackup(*db_.getBackupSet("1700000000005"));
  // The dialog must not be answered before the run has begun, or the deletion could go through.
  ASSERT_TRUE(pumpUntil([&] { return appState().isSetRunning("1700000000005"); }));

  open("1700000000005");
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete")));
  ASSERT_TRUE(waitForTheFlow());

  EXPECT_TRUE(listed("1700000000005"));
  EXPECT_TRUE(notice_->isVisibleTo(page_));
  EXPECT_EQ(notice_->title(), QStringLiteral("Nothing was deleted"));
  // The state's text already ends in a full stop, so the notice shows it unchanged.
  EXPECT_EQ(notice_->text(), QStringLiteral("Backup set \"Busy\" is running; delete it once the run has ended."));
  const auto after = objectsOf("1700000000005", destinations);
  // The run may add objects meanwhile, so the snapshots need not be equal; what matters is that
  // each earlier key is still there.
  for (const auto& [i, keys] : before)
    for (const std::string& key : keys)
      EXPECT_TRUE(std::find(after.at(i).begin(), after.at(i).end(), key) != after.at(i).end()) << key;
  // Ends the slow run, which would otherwise go on into the teardown.
  appState().cancelBackup("1700000000005");
}

// The account refuses (down for maintenance): nothing is deleted anywhere
// (the row, the logs, every object on each destination, the account's set)
// and the page's notice says so and why, whatever was ticked.
TEST_F(DeleteSetFlowTest, AnAccountThatRefusesKeepsEverythingAndThePageSaysWhy) {
  const std::vector<DestinationConfig> destinations = {localDestination("refused"), s3Destination()};
  const fs::path source = writeSource("refused", {{"a.txt", "alpha"}});
  ASSERT_TRUE(backUp(fileSet("1700000000009", "Refused", source, destinations)));
  const auto before = objectsOf("1700000000009", destinations);
  const auto logs = runLogsOf("1700000000009");
  // Answers one DELETE with 503; the status and the body's error return in the notice as
  // "ApiException(503): maintenance".
  replyOnce("DELETE", "/backup-sets-sync", R"({"error":"maintenance"})", 503);

  open("1700000000009");
  // The wipe is ticked to show that the account is asked first: had the wipe come before it,
  // objects would be missing below.
  child<QCheckBox>("deleteSet.wipe")->click();
  QTest::keyClicks(child<QLineEdit>("deleteSet.confirmName"), QStringLiteral("Refused"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete + wipe data")));
  ASSERT_TRUE(waitForTheFlow());

  EXPECT_TRUE(listed("1700000000009"));
  EXPECT_TRUE(db_.getBackupSet("1700000000009"));
  EXPECT_EQ(objectsOf("1700000000009", destinations), before);
  EXPECT_EQ(runLogsOf("1700000000009"), logs);
  EXPECT_TRUE(notice_->isVisibleTo(page_));
  EXPECT_EQ(notice_->title(), QStringLiteral("Nothing was deleted"));
  EXPECT_EQ(notice_->text(),
            QStringLiteral("The account refused to delete \"Refused\" (ApiException(503): maintenance). The set and "
                           "everything it stored are kept; try deleting it again later."));
}

TEST_F(DeleteSetFlowTest, AnotherDevicesSetKeepsItsOwnersObjects) {
  const std::vector<DestinationConfig> destinations = {localDestination("owner"), s3Destination()};
  BackupSetFields fields;
  fields.id = "1700000000006";
  fields.name = "Laptop photos";
  fields.scheduleType = "manual";
  fields.includePaths = {"C:\\Users\\ann\\Pictures"};
  fields.destinations = destinations;
  fields.owningDeviceId = std::string(kOtherDevice);
  // The set is placed at the account under the other device's id and reaches this app only through
  // the synchronisation below.
  api_->upsertRemoteBackupSet(backupSetToServerRow(BackupSet(fields)));
  for (const DestinationConfig& d : destinations) {
    const std::string text = "owner's manifest";
    // This device never ran the set, so the owner's objects are put into the destinations
    // directly, one in each.
    buildDestinationBackend(d)->put(setPrefix("1700000000006") + "manifests/1.json",
                                    ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  bool synced = false;
  appState().syncBackupSetsNow([&](const std::optional<BackupSetSyncResult>&) { synced = true; });
  // Waits for both the callback and the list, so the dialog is not opened for a set the page could
  // not show yet.
  ASSERT_TRUE(pumpUntil([&] { return synced && listed("1700000000006"); }));
  ASSERT_TRUE(db_.getBackupSet("1700000000006")->isRemoteMirror());

  open("1700000000006");
  // A mirror offers neither the wipe nor the report deletion, so the plain "Delete" is the only
  // answer left.
  EXPECT_FALSE(child<QCheckBox>("deleteSet.wipe")->isEnabled());
  EXPECT_FALSE(child<QCheckBox>("deleteSet.reports")->isEnabled());
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete")));
  ASSERT_TRUE(waitForTheFlow());

  // Compares with exactly one key, so an object removed or added would both fail the test.
  for (const auto& [i, keys] : objectsOf("1700000000006", destinations))
    EXPECT_EQ(keys, std::vector<std::string>{setPrefix("1700000000006") + "manifests/1.json"}) << i;
}

TEST_F(DeleteSetFlowTest, ClosingThePageMidRemovalLetsItEndAndShowsNothing) {
  const std::vector<DestinationConfig> destinations = {localDestination("closed"), azureDestination()};
  const fs::path source = writeSource("closed", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  ASSERT_TRUE(backUp(fileSet("1700000000007", "Closed", source, destinations)));
  const std::size_t messages = presenter_.messages.size();

  open("1700000000007");
  child<QCheckBox>("deleteSet.wipe")->click();
  QTest::keyClicks(child<QLineEdit>("deleteSet.confirmName"), QStringLiteral("Closed"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete + wipe data")));
  // Clears the flow's guard, so its callback returns before it shows a message or runs `done`.
  delete page_.data();  // the user left the page while the clean-up runs
  // flowEnded_ cannot be waited for here, so the end is read from its effects: first the row, then
  // the objects at the Azure peer.
  ASSERT_TRUE(pumpUntil([&] { return !listed("1700000000007"); }, std::chrono::seconds(60)));
  ASSERT_TRUE(pumpUntil([&] { return objectsUnder(destinations[1], setPrefix("1700000000007")).empty(); }));
  // Gives a callback still in the queue its chance to run; without it the check below could pass
  // too early.
  pump();
  EXPECT_EQ(presenter_.messages.size(), messages) << "no message once the page is gone";
  EXPECT_FALSE(flowEnded_);
}

TEST_F(DeleteSetFlowTest, ASetRemovedMeanwhileEndsSilently) {
  const fs::path source = writeSource("meanwhile", {{"a.txt", "alpha"}});
  const BackupSet set = fileSet("1700000000008", "Meanwhile", source, {localDestination("meanwhile")});
  // Added without a backup: the test needs only the row, not stored objects.
  appState().addBackupSet(set);
  pump();
  open("1700000000008");
  bool removed = false;
  // Removes the set behind the open dialog, as a synchronisation might.
  appState().removeBackupSet("1700000000008", [&](std::exception_ptr) { removed = true; });
  ASSERT_TRUE(pumpUntil([&] { return removed && !listed("1700000000008"); }));
  // Counted after that removal, so only a message from the flow itself could change the number.
  const std::size_t messages = presenter_.messages.size();
  ASSERT_TRUE(presenter_.press(QStringLiteral("Delete")));
  // The state answers "not found", which shows nothing, yet `done` still runs and lets this wait
  // end.
  ASSERT_TRUE(waitForTheFlow());
  EXPECT_EQ(presenter_.messages.size(), messages);
}

}  // namespace
}  // namespace corvane::ui::testing
