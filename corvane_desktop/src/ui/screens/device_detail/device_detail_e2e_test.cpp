// The device detail page end to end with the account-backend stand-in: an
// account of three devices (this one, one with an alias, one revoked) with
// their recent jobs, listed by the state and each opened in turn; what the
// stand-in recorded; an injected failure; a rename seen without a reload.
#include <QtWidgets/QLineEdit>

#include "ui/screens/device_detail/device_alias_dialog.h"
#include "ui/screens/device_detail/device_detail_test_fixture.h"
#include "ui/widgets/elided_label.h"

namespace corvane::ui::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr const char* kLaptop = "1c2d3e4f-aaaa-4bbb-8ccc-000000000002";
constexpr const char* kOld = "1c2d3e4f-aaaa-4bbb-8ccc-000000000003";

// Adds two more devices and the jobs to the base fixture, so each test starts with a running app
// and a loaded list of three.
class DeviceDetailE2eTest : public DeviceDetailTest {
 protected:
  void SetUp() override {
    DeviceDetailTest::SetUp();
    // The alias differs from the host name, so a test can tell which of the two the title and the
    // header line use.
    seedDevice({.id = kLaptop, .name = "ADA-MBP", .alias = "Ada's laptop", .platform = "mac",
                .osVersion = "14.4", .agentVersion = "1.27.0", .lastSeen = now_ - minutes(42),
                .created = now_ - hours(24 * 40)});
    // No alias and no versions: the header falls back to the platform and reads "agent v" with
    // nothing after it. Seen 400 days ago, which is 400 / 30 = 13 whole months.
    seedDevice({.id = kOld, .name = "OLD-SERVER", .platform = "win_server", .osVersion = "",
                .agentVersion = "", .lastSeen = now_ - hours(24 * 400), .status = "revoked",
                .created = now_ - hours(24 * 800)});
    seedJob(deviceId_, {.status = "completed", .setName = "Documents", .startedAt = "2026-03-05T14:07:00Z",
                        .totalBytes = 52428800});
    seedJob(kLaptop, {.status = "failed", .setName = "Photos", .startedAt = "2026-03-06T10:00:00Z"});
    seedJob(kLaptop, {.status = "completed", .setName = "Photos", .startedAt = "2026-03-05T10:00:00Z",
                      .totalBytes = 2147483648LL});
    // Seeding comes first, so that the app already finds the devices and jobs when it starts.
    startApp();
    describeThisDevice();  // after the start-up heartbeat, which marks the device seen now
    loadDevices();
  }
};

TEST_F(DeviceDetailE2eTest, EachListedDeviceOpensWithItsRecordAndItsJobs) {
  ASSERT_EQ(appState().registeredDevices().size(), 3u);
  struct Case {
    std::string id;
    const char* shot;
    const char* title;
    const char* line;
    const char* status;
    std::size_t jobs;
    bool thisDevice;
  };
  // The header line begins with the host name only for the aliased device, whose title is the
  // alias; the other two begin with the platform.
  const std::vector<Case> cases = {
      // This machine's own record names the system it runs (the account is told "windows").
      {deviceId_, "e2e_this_device", "PC-01",
       thisHostSystem() == HostSystem::windows ? "windows · agent v1.27.3 · last seen 1m ago"
                                               : "linux · agent v1.27.3 · last seen 1m ago",
       "active", 1, true},
      {kLaptop, "e2e_aliased", "Ada's laptop", "ADA-MBP · agent v1.27.0 · last seen 42m ago", "active", 2, false},
      {kOld, "e2e_revoked", "OLD-SERVER", "win_server · agent v · last seen 13mo ago", "revoked", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Forgets the requests of start-up and of the previous case, so the single GET counted below
    // belongs to this page.
    server_->clearRequests();
    open(c.id);
    pump();
    EXPECT_EQ(appBarTitle(), c.title);
    EXPECT_EQ(inPage<ElidedLabel>("device.headerLine")->text(), c.line);
    EXPECT_EQ(identity("Status"), c.status);
    EXPECT_EQ(shownInPage("device.thisDevice"), c.thisDevice);
    EXPECT_EQ(jobCards().size(), c.jobs);
    const auto asked = requestsTo("/devices/" + c.id);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["method"], "GET");
    EXPECT_TRUE(requestsTo("/devices").empty()) << "the page never reloads the list";
    shot(QString::fromLatin1(c.shot));
    // Back to the page underneath, so the next case opens from the same place.
    ASSERT_TRUE(app().pageHost().pop());
    pump();
  }
}

TEST_F(DeviceDetailE2eTest, AnInjectedServerErrorShowsItsApiExceptionText) {
  standin::AccountBackendFault fault;
  fault.method = "GET";
  // The prefix names one device, so the fault hits its detail request and not the list, which
  // SetUp() has loaded already.
  fault.pathPrefix = std::string("/functions/v1/devices/") + kLaptop;
  fault.status = 500;
  fault.body = R"({"error":"database timeout"})";
  server_->addFault(fault);
  open(kLaptop);
  pump();
  EXPECT_EQ(inPage<DeviceErrorRow>("device.jobs.error")->text(),
            "Could not load jobs: ApiException(500): database timeout");
  EXPECT_TRUE(jobCards().empty());
  // The title comes from the list's record, so it is right even though the detail request failed.
  EXPECT_EQ(appBarTitle(), "Ada's laptop");
}

TEST_F(DeviceDetailE2eTest, ARenameReachesTheBackendAndShowsWithoutReloadingTheList) {
  open(kOld);
  pump();
  // Opening the page sent a GET to the same path; without clearing, the PATCH would not be the
  // only request found.
  server_->clearRequests();
  click(QStringLiteral("device.editAlias"));
  auto* dialog = qobject_cast<DeviceAliasDialog*>(presenter_.current());
  ASSERT_NE(dialog, nullptr);
  dialog->field()->setText(QStringLiteral("Retired file server"));
  ASSERT_TRUE(presenter_.press("Save"));
  pump();
  const auto patched = requestsTo(std::string("/devices/") + kOld);
  ASSERT_EQ(patched.size(), 1u);
  EXPECT_EQ(patched[0]["method"], "PATCH");
  // Compares the whole body, so a rename that also sent other fields would fail here.
  EXPECT_EQ(patched[0]["body"], nlohmann::json({{"alias", "Retired file server"}}));
  EXPECT_TRUE(requestsTo("/devices").empty());
  EXPECT_EQ(appBarTitle(), "Retired file server");
  // With an alias set, the line switches from the platform "win_server" to the host name.
  EXPECT_EQ(inPage<ElidedLabel>("device.headerLine")->text(), "OLD-SERVER · agent v · last seen 13mo ago");
  // Reads the backend's table, which shows that the alias was stored and not merely sent.
  const auto stored = server_->query("SELECT alias FROM devices WHERE id = ?", nlohmann::json::array({kOld}));
  EXPECT_EQ(stored[0]["alias"], "Retired file server");
}

}  // namespace
}  // namespace corvane::ui::testing
