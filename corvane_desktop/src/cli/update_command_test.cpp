// update check, install and diagnose through the real executable against
// the update-server stand-in.
#include "testkit/cli_test_fixture.h"
#include "update_server/update_server.h"

namespace corvane::clitest {
namespace {

using standin::UpdateDownload;

class UpdateCommandTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    server_.start();
    db().saveSetting("update_server_url", server_.baseUrl() + "/");
    home_ = folder("home");
  }
  void TearDown() override {
    server_.stop();
    CliTest::TearDown();
  }
  CliRun update(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "update");
    env.emplace("HOME", home_.string());
    return cli(args, "", env);
  }
  std::string manifest(const std::string& latest, const std::string& linux = "") {
    return R"({"latest":")" + latest + R"(","platforms":{"linux":)" + (linux.empty() ? "{}" : linux) + "}}";
  }

  standin::UpdateServer server_;
  fs::path home_;
};

TEST_F(UpdateCommandTest, CheckReportsTheLatestVersionOnlyForAnOlderOrEqualRelease) {
  for (const std::string latest : {"1.27.3", "v1.27.3", "1.27.3-rc1", "1.0.0"}) {
    server_.setManifest(manifest(latest));
    CliRun run = update({"check"});
    EXPECT_EQ(run.exitCode, 0) << latest;
    EXPECT_EQ(run.out, "Checking for updates...\nCurrent version: v1.27.3\n✓ You are running the latest version.\n")
        << latest;
    run = update({"--json"});
    EXPECT_EQ(parseJson(run.out), Json({{"current_version", "v1.27.3"}, {"update_available", false}})) << latest;
  }
  EXPECT_EQ(server_.requests().back()["path"], "/latest-version.json");
}

// A check that got no answer says why and fails, in both verbs and modes;
// it never passes for "latest" or "no update".
TEST_F(UpdateCommandTest, AFailedCheckSaysWhyAndExitsOne) {
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"server error", manifest("9.9.9"), 500, "the update server answered HTTP 500"},
      {"not JSON", "<html>", 200, "the update manifest is not valid JSON"},
      {"not an object", "[1,2]", 200, "the update manifest is not a JSON object"},
      {"no latest", R"({"platforms":{}})", 200, "the update manifest names no latest version"},
      {"latest a number", R"({"latest":2})", 200, "the update manifest is malformed: "},
  };
  for (const Case& c : cases) {
    server_.setManifest(c.text, c.status);
    for (const std::string verb : {"check", "install"}) {
      CliRun run = update({verb});
      EXPECT_EQ(run.exitCode, 1) << c.name << " " << verb;
      EXPECT_NE(run.out.find("Could not check for updates: " + c.reason), std::string::npos)
          << c.name << " " << verb << ": " << run.out;
      EXPECT_EQ(run.out.find("latest version."), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("No update available"), std::string::npos) << run.out;
      run = update({verb, "--json"});
      EXPECT_EQ(run.exitCode, 1) << c.name << " " << verb;
      EXPECT_EQ(parseJson(run.out)["error"].get<std::string>().rfind("Could not check for updates: " + c.reason, 0), 0u)
          << c.name << " " << verb << ": " << run.out;
    }
  }

  // Nobody listens at the address any more.
  const std::string address = server_.baseUrl();
  server_.stop();
  for (const std::string verb : {"check", "install"}) {
    CliRun run = update({verb});
    EXPECT_EQ(run.exitCode, 1) << verb;
    EXPECT_NE(run.out.find("Could not check for updates: the update server at " + address + " could not be reached"),
              std::string::npos)
        << verb << ": " << run.out;
  }
}

TEST_F(UpdateCommandTest, CheckShowsTheNewerReleaseForThisInstallType) {
  server_.setManifest(R"({"latest":"1.28.0-beta.1","min_supported_version":"1.28.0",
                          "platforms":{"linux":{"tar_url":"https://d/c.tar.gz","tar_size_bytes":"5242880"}}})");
  CliRun run = update({});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out,
            "Checking for updates...\nCurrent version: v1.27.3\n"
            "Latest available: v1.28.0-beta.1 (linuxTarGz)\n"
            "Download size:   5.0 MB\n"
            "Download URL:    https://d/c.tar.gz\n"
            "⚠ Current version is below min_supported_version — upgrade required.\n"
            "\nRun `corvane update install` to apply the update.\n");
  run = update({"check", "--json"});
  EXPECT_EQ(parseJson(run.out), Json({{"current_version", "v1.27.3"},
                                      {"update_available", true},
                                      {"latest_version", "1.28.0-beta.1"},
                                      {"install_type", "linuxTarGz"},
                                      {"download_url", "https://d/c.tar.gz"},
                                      {"download_size_bytes", 5242880},
                                      {"min_supported_violation", true}}));

  // A version that carries its own "v" is shown with one.
  server_.setManifest(manifest("v2.0.0"));
  run = update({"check"});
  EXPECT_NE(run.out.find("Latest available: v2.0.0 (linuxTarGz)\nDownload URL:    (none)\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(parseJson(update({"check", "--json"}).out)["latest_version"], "v2.0.0");
  run = update({"install"});
  EXPECT_NE(run.out.find("Found v2.0.0. Starting"), std::string::npos) << run.out;
  EXPECT_EQ(parseJson(update({"check", "--json"}).out)["download_url"], nullptr);
}

TEST_F(UpdateCommandTest, InstallDownloadsIntoTheDownloadsFolderAndPrintsEachEvent) {
  fs::create_directories(home_ / "Downloads");
  const std::string url = server_.baseUrl() + "/c.tar.gz";
  server_.setManifest(manifest("1.30.0", R"({"tar_url":")" + url + R"(","tar_size_bytes":10000})"));
  server_.setDownload("/c.tar.gz", {std::string(10000, 'q')});
  CliRun run = update({"install"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  // Into a new private folder of this run in the update download location.
  const fs::path location = fs::path(std::getenv("XDG_DATA_HOME")) / "Corvane" / "updates";
  fs::path file;
  for (const auto& e : fs::directory_iterator(location)) file = e.path() / "corvane-linux-1.30.0.tar.gz";
  EXPECT_EQ(file.parent_path().filename().string().rfind("corvane-update-", 0), 0u) << file;
  EXPECT_EQ(run.out, "Checking for updates…\n"
                     "Found v1.30.0. Starting apply pipeline (download → extract → swap → restart)…\n"
                     "[preparing] Preparing update…\n"
                     "[downloading] 0% Connecting…\n"
                     "[downloading] 100% Downloaded 9.8 KB of 9.8 KB\n"
                     "[done] Downloaded to " + file.string() +
                         ".\nTo install it, quit Corvane, extract it over your install folder (tar -xzf \"" +
                         file.string() + "\" -C <install folder>) and start Corvane again.\n");
  EXPECT_EQ(readFile(file), std::string(10000, 'q'));

  // Chunked without a length and a manifest without a size, JSON mode: one object per event.
  server_.setManifest(manifest("1.30.0", R"({"tar_url":")" + url + R"("})"));
  server_.setDownload("/c.tar.gz", {std::string(700, 'r'), UpdateDownload::Mode::chunked});
  run = update({"install", "--json"});
  ASSERT_EQ(run.exitCode, 0);
  std::vector<Json> events;
  std::stringstream s(run.out);
  std::string doc, line;
  while (std::getline(s, line)) {
    doc += line + "\n";
    if (line == "}") {
      events.push_back(Json::parse(doc));
      doc.clear();
    }
  }
  ASSERT_EQ(events.size(), 4u) << run.out;
  EXPECT_EQ(events[1], Json({{"phase", "downloading"}, {"processed", 0}, {"total", 0}, {"message", "Connecting…"},
                             {"error", nullptr}}));
  EXPECT_EQ(events[2]["processed"], 700);
  EXPECT_EQ(events[2]["total"], 700);
  EXPECT_EQ(events[2]["message"], "Downloaded 700 B");
  EXPECT_EQ(events[3]["phase"], "done");
}

TEST_F(UpdateCommandTest, InstallFailuresEndWithFailedAndExitOne) {
  const std::string url = server_.baseUrl() + "/c.tar.gz";
  server_.setManifest(manifest("1.30.0", R"({"tar_url":")" + url + R"("})"));
  server_.setDownload("/c.tar.gz", {"", UpdateDownload::Mode::status, 404});
  CliRun run = update({"install"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("[downloading] Connecting…\n[error] \nFAILED: Download failed: HTTP 404\n"), std::string::npos)
      << run.out;

  server_.setDownload("/c.tar.gz", {std::string(4000, 'c'), UpdateDownload::Mode::cutShort, 200, 1000, 0, 9000});
  run = update({"install"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("FAILED: Update failed: "), std::string::npos) << run.out;
  EXPECT_TRUE(fs::is_empty(home_));  // nothing half-written is left

  // The manifest's size decides, whatever length the server states: a body
  // shorter or longer than it is refused and removed.
  fs::create_directories(home_ / "Downloads");
  server_.setManifest(manifest("1.30.0", R"({"tar_url":")" + url + R"(","tar_size_bytes":5000})"));
  for (const auto& [name, body, mode] :
       std::vector<std::tuple<std::string, std::string, UpdateDownload::Mode>>{
           {"short with length", std::string(4000, 's'), UpdateDownload::Mode::withLength},
           {"long with length", std::string(6000, 'l'), UpdateDownload::Mode::withLength},
           {"short chunked", std::string(4000, 's'), UpdateDownload::Mode::chunked},
           {"long chunked", std::string(6000, 'l'), UpdateDownload::Mode::chunked}}) {
    server_.setDownload("/c.tar.gz", {body, mode});
    run = update({"install"});
    EXPECT_EQ(run.exitCode, 1) << name << ": " << run.out;
    EXPECT_NE(run.out.find("FAILED: Update failed: IntegrityError: "), std::string::npos) << name << ": " << run.out;
    EXPECT_TRUE(fs::is_empty(home_ / "Downloads")) << name;
  }

  server_.setManifest(manifest("1.30.0"));  // no address for this platform
  run = update({"install", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(parseJson(run.out)["error"], "No download URL available for this platform.");

  server_.setManifest(manifest("1.0.0"));
  run = update({"install"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "Checking for updates…\nNo update available — already on v1.27.3.\n");
  EXPECT_EQ(parseJson(update({"install", "--json"}).out), Json({{"update_available", false}, {"applied", false}}));

  run = update({"frob"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "Usage: corvane update {check|install}\n");
  run = update({"frob", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
}

TEST_F(UpdateCommandTest, DiagnoseShowsTheFirstLogAndStatusFound) {
  const fs::path programData = folder("pd"), appData = folder("ad");
  std::map<std::string, std::string> env{{"ProgramData", programData.string()}, {"APPDATA", appData.string()}};
  CliRun run = update({"diagnose"}, env);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "No apply-update log found.\nSearched: " + (programData / "Corvane" / "updates").string() + ", " +
                         (appData / "Corvane" / "updates").string() +
                         "\n\nThis usually means no update has been attempted on this machine, or the update apply "
                         "script never got far enough to write the log. Try `corvane update install` and run this "
                         "command again.\n");
  EXPECT_EQ(parseJson(update({"log", "--json"}, env).out), Json({{"status", nullptr}, {"log_path", nullptr}, {"log", nullptr}}));

  // Only a status file under APPDATA: the status section alone.
  const fs::path status = appData / "Corvane" / "updates" / "apply-update-status.json";
  writeFile(status, R"({"phase":"swap","ok":false})");
  run = update({"diagnose"}, env);
  EXPECT_EQ(run.out, "=== Latest apply-update status ===\n{\"phase\":\"swap\",\"ok\":false}\n\n");
  Json j = parseJson(update({"diagnose", "--json"}, env).out);
  EXPECT_EQ(j, Json({{"log_path", nullptr}, {"status_path", status.string()}, {"status", {{"phase", "swap"}, {"ok", false}}},
                     {"log", nullptr}}));

  const fs::path log = programData / "Corvane" / "updates" / "apply-update.log";
  writeFile(log, "step 1\nstep 2");
  run = update({"diagnose"}, env);
  EXPECT_EQ(run.out, "=== Latest apply-update status ===\n{\"phase\":\"swap\",\"ok\":false}\n\n=== Apply log (" +
                         log.string() + ") ===\nstep 1\nstep 2\n");

  writeFile(status, "{broken");
  run = update({"diagnose", "--json"}, env);
  EXPECT_EQ(run.exitCode, 1);
}

}  // namespace
}  // namespace corvane::clitest
