// The System State restore page end to end on the simulated server: a
// System State backup made by the real runner, restored
// through the page by the real runner (the simulated wbadmin checks every
// file against the digests it recorded and stages the recovery), and "Reboot
// Now" answered by the simulated shutdown.exe, which applies what was staged;
// then shutdown.exe failing and missing.
#include <gtest/gtest.h>

#include <QtWidgets/QCheckBox>

#include <filesystem>
#include <fstream>
#include <map>

#include "services/jobs/job_backends.h"
#include "services/restore/real_restore_runner.h"
#include "services/wsb/system_state_backup_runner.h"
#include "ui/screens/server_restore/server_restore_test_fixture.h"
#include "ui/screens/server_restore/system_state_restore_screen.h"
#include "ui/testkit/sim_host_layers.h"

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;

// The test writes, digests, spoils and compares these four files, so they stand for the whole
// System State here.
constexpr const char* kHives[] = {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"};

std::string hivePath(const char* hive) { return std::string("C:\\Windows\\System32\\config\\") + hive; }

// Opens the page on the simulated server and drives it by object name. Call openPage before
// confirmAndStart: the start button stays disabled until the box is ticked, and the pump between
// the two lets the page redraw before the click.
class SystemStateOnServer : public ServerRestoreTestOn<ScreensOnSim<SrvSimLayer>> {
 protected:
  SystemStateRestoreScreen* openPage(const ManifestInfo& point, ServerRestoreSeams ports) {
    page_ = open(new SystemStateRestoreScreen(app().pages(), point, std::move(ports)));
    return page_;
  }
  void confirmAndStart() {
    find<QCheckBox>("sysstateRestore.confirm")->setChecked(true);
    pump();
    click("sysstateRestore.start");
  }
  SystemStateRestoreScreen* page_ = nullptr;
};

// Follows one set of files through backup, listing, overwrite, staged recovery and reboot. The
// digests are checked twice, before the reboot to show the live files are untouched and after it
// to show the backup's content is back.
TEST_F(SystemStateOnServer, ARecoveryThroughThePageIsAcceptedAndRebootNowAppliesIt) {
  useWorkerThreads();
  startApp();
  BackupSetFields fields;
  fields.id = "1700000000300";
  fields.name = "SRV01 System State";
  fields.backupType = "sysstate";
  fields.typeMetadata = Json{{"roles_detected", {{"dns", false}}}};
  fields.scheduleType = "manual";
  fields.destinations = {localDestination("sysstate")};
  const BackupSet set(fields);
  // The hives the simulated wbadmin backs up, 64 KiB each of a pattern of their own.
  for (const char* h : kHives) {
    fs::create_directories(sim().mapped(hivePath(h)).parent_path());
    std::string bytes(64 * 1024, '\0');
    // The second letter of the hive name shifts the pattern: byte 0 is 89 for SYSTEM ('Y'), 79 for
    // SOFTWARE ('O'), 65 for SAM ('A') and 69 for SECURITY ('E'). No two files are equal, so a
    // mix-up between them would show in the digests.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + h[1]) % 251);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // backup reads them.
    std::ofstream(sim().mapped(hivePath(h)), std::ios::binary | std::ios::trunc) << bytes;
  }
  // The runner is made here, after the simulated host, so its tools are the host's.
  const RunnerResult backup =
      SystemStateBackupRunner(userId(), set, buildDestinationBackend(set.destinations()[0]), 4).run(CancellationToken());
  ASSERT_TRUE(backup.success) << backup.errorMessage.value_or("");

  RealRestoreRunner::Options options;
  options.backendFactory = [](const DestinationConfig& d) { return buildDestinationBackend(d); };
  // The point is read back through a listing, so the page opens on the manifest the backup really
  // stored and not on one built by hand.
  RealRestoreRunner lister(userId(), {set}, options);
  const std::vector<ManifestInfo> points = lister.listManifests();
  ASSERT_EQ(points.size(), 1u);
  ASSERT_TRUE(points[0].isSysstate());

  // Digests are taken before the overwrite. A later match can then come only from the recovery,
  // not from files that never changed.
  std::map<std::string, std::string> original;
  for (const char* h : kHives) {
    original[h] = sim().sha256(sim().mapped(hivePath(h)));
    std::ofstream(sim().mapped(hivePath(h)), std::ios::binary | std::ios::trunc) << "changed since the backup";
  }
  openPage(points[0], machineServerRestoreSeams());
  // Field 1, counted from 0, of the header split at " · " is the source.
  EXPECT_EQ(text("sysstateRestore.headerLine").section(" · ", 1, 1), "source: SRV01");
  confirmAndStart();
  ASSERT_TRUE(pumpUntil([&] { return page_->result().has_value(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(page_->result()->success) << page_->result()->error.value_or("");
  EXPECT_FALSE(appState().isRestoreRunning(set.id()));
  for (const char* h : kHives) EXPECT_NE(sim().sha256(sim().mapped(hivePath(h))), original[h]) << "only staged";

  click("sysstateRestore.rebootNow");
  // The journal entry shows the process ran, and the enabled button shows the page has had its
  // answer; waiting for both keeps the checks below from racing the callback.
  ASSERT_TRUE(pumpUntil([&] { return !sim().journalOf("shutdown").empty() && enabled("sysstateRestore.rebootNow"); }));
  const auto calls = sim().journalOf("shutdown");
  ASSERT_EQ(calls.size(), 1u);
  const auto& argv = calls[0]["argv"];
  // argv[0] is the program itself, so three arguments make four entries.
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{argv[1], argv[2], argv[3]}), (std::vector<std::string>{"-r", "-t", "0"}));
  for (const char* h : kHives) EXPECT_EQ(sim().sha256(sim().mapped(hivePath(h))), original[h]) << h;
  EXPECT_TRUE(presenter_.messages.empty());
}

// Only the shutdown call is exercised here: the recovery is scripted to succeed at once with a
// reboot required, which brings up the banner. In the missing-tool case the middle of the message
// is the system's own start error, so only its start and end are compared.
TEST_F(SystemStateOnServer, RebootNowReportsAFailingOrMissingShutdown) {
  struct Case {
    const char* name;
    std::function<void(SrvSimLayer&)> arrange;
    QString starts, ends;
  };
  const std::vector<Case> cases = {
      {"exit 5", [](SrvSimLayer& s) { s.setKnob("shutdown_exit", {{"code", 5}}); },
       "Reboot request failed (exit 5). Please reboot manually.", "manually."},
      {"no shutdown.exe", [](SrvSimLayer& s) { s.removeTool("C:\\Windows\\System32\\shutdown.exe"); },
       "Reboot request failed: ", " — reboot manually."},
  };
  startApp();
  ServerRestoreSeams ports = machineServerRestoreSeams();
  ports.runSystemState = [](const ManifestInfo&, const CancellationToken&,
                            const std::function<void(const SystemStateRestoreProgress&)>&) {
    SystemStateRestoreResult r;
    r.success = true;
    r.rebootRequired = true;
    r.filesRestored = 4;
    return r;
  };
  const ManifestInfo restorePoint =
      point("sysstate", "set-ss", "SRV01 System State", Json{{"computer_name", "SRV01"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the wait below would be met by the message of the previous case.
    presenter_.messages.clear();
    c.arrange(sim());
    openPage(restorePoint, ports);
    confirmAndStart();
    ASSERT_TRUE(pumpUntil([&] { return shown("sysstateRestore.rebootNow"); }));
    click("sysstateRestore.rebootNow");
    ASSERT_TRUE(pumpUntil([&] { return !presenter_.messages.empty(); }));
    const QString shownText = presenter_.messages.back().text;
    EXPECT_TRUE(shownText.startsWith(c.starts) && shownText.endsWith(c.ends)) << shownText.toStdString();
    EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
    // Every page uses the same object names, so the old one is closed before the next case looks
    // up its widgets.
    presenter_.closePage(page_);
    pump();
  }
}

}  // namespace
}  // namespace corvane::ui::testing
