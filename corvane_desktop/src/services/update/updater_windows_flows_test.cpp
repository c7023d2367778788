// The Windows flows of the update pipeline against the update-server
// stand-in: event sequences per install type, the staged files, the script
// handed to the launcher, unsafe archive entries, the signature checks that
// keep any script from being written, and the backup check between stages.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "models/scratch_env_test_fixture.h"
#include "services/update/update_packages_test_fixture.h"
#include "services/update/updater_flows.h"
#include "services/update/updater_service.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::fakeBinary;
using testing::serveSigned;
using testing::signedZip;

// Changes one environment variable for as long as the object lives, then puts back what was there.
// Two objects for the same variable must be destroyed in reverse order, or the older value is
// lost.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string before the change below, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable was unset before, which is not the same as set to an
    // empty string, so it is removed again.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a bare pointer, not a copy: pass a string literal or something else that outlives the
  // object.
  const char* name_;
  std::optional<std::string> old_;
};

// Binary mode keeps the byte-order mark and line ends as written. The stream is not checked, so a
// file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class WindowsFlowsTest : public testing::ScratchEnvTest {
 protected:
  // The base class goes first because scratch() is used right after it. Both variables are set
  // before a flow runs, so staging lands in the scratch tree and not in the real user's folders.
  void SetUp() override {
    ScratchEnvTest::SetUp();
    // The quote in the user name ends up in every staged path, so each flow is run with a path
    // that would break a carelessly quoted script string.
    appData_ = scratch() / "Users" / "O'Neil" / "AppData";
    programData_ = scratch() / "ProgramData";
    install_ = scratch() / "Program Files" / "Corvane";
    // Only the install folder is made here. The folders under AppData and ProgramData are left
    // out, so finding them later shows that a flow created them.
    fs::create_directories(install_);
    env_.emplace_back(std::make_unique<ScopedEnv>("APPDATA", appData_.string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("ProgramData", programData_.string()));
    server_.start();
    options_.verifier = testing::testVerifier();
    options_.launcher = launcher_;
    options_.runningExecutable = install_ / "corvane_desktop.exe";
    options_.processId = 4242;
  }
  // The variables are restored before the base class does its own teardown, the reverse of the
  // order in SetUp.
  void TearDown() override {
    server_.stop();
    env_.clear();
    ScratchEnvTest::TearDown();
  }

  // The latest version given here is what appears in the staged names, such as
  // "corvane-windows-1.30.0.zip" and "extract-1.30.0"; change it and the expected names must
  // follow. The server must be running, as its base URL is read here.
  UpdateInfo info(InstallType type, const std::string& path) {
    UpdateInfo i;
    i.latestVersion = "1.30.0";
    i.currentVersion = "1.27.3";
    i.installType = type;
    i.downloadUrl = server_.baseUrl() + path;
    return i;
  }
  // The callback fills a local vector that is returned as soon as the launch call comes back, so
  // this relies on every event being delivered before that call returns.
  std::vector<UpdateProgress> run(const UpdateInfo& i) {
    std::vector<UpdateProgress> events;
    UpdaterService::launchUpdateWithProgress(i, [&](const UpdateProgress& e) { events.push_back(e); }, options_);
    return events;
  }
  static std::vector<UpdatePhase> phases(const std::vector<UpdateProgress>& events) {
    std::vector<UpdatePhase> out;
    for (const auto& e : events) out.push_back(e.phase);
    return out;
  }
  fs::path stage() const { return appData_ / "Corvane" / "updates"; }
  // No apply script of any kind exists and none was started.
  void expectNoScript() {
    // All three names are checked whatever flow ran, so a script written by the wrong flow is
    // caught too.
    for (const char* name : {"apply-update.ps1", "apply-msix-update.ps1", "apply-exe-update.ps1"}) {
      EXPECT_FALSE(fs::exists(stage() / name)) << name;
    }
    // The launcher keeps its record for the whole test, so this helper fails after any successful
    // run in the same test.
    EXPECT_TRUE(launcher_->launches().empty());
  }
  std::string zipWithBinaries() {
    return signedZip({{"corvane_desktop.exe", fakeBinary("main")},
                      {"lib/Qt6Core.dll", fakeBinary("qt")},
                      {"assets/readme.txt", "hello"}});
  }

  fs::path appData_, programData_, install_;
  // Held by pointer so that growth of the vector moves pointers only. ScopedEnv objects stored
  // directly would be copied and destroyed on growth, and each destructor would restore the
  // variable too early.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  standin::UpdateServer server_;
  // Shared with options_, so the fixture can read what the flow handed to the launcher.
  std::shared_ptr<RecordingScriptLauncher> launcher_ = std::make_shared<RecordingScriptLauncher>();
  UpdaterService::Options options_;
};

using P = UpdatePhase;

// One fixture serves the three types in turn, so staged files and recorded launches pile up from
// case to case. Only the zip case expects extracting events; the package and the installer go
// straight from downloading to applying.
TEST_F(WindowsFlowsTest, EachInstallTypeSendsItsEventsAndStartsItsScript) {
  struct Case {
    InstallType type;
    std::string script;
    std::string staged;
    std::vector<UpdatePhase> phases;
    std::string doneText;
  };
  const std::vector<Case> cases = {
      {InstallType::windowsZip, "apply-update.ps1", "corvane-windows-1.30.0.zip",
       {P::preparing, P::downloading, P::downloading, P::extracting, P::extracting, P::extracting, P::extracting,
        P::extracting, P::extracting, P::applying, P::done},
       "Update ready. Corvane will close and reopen in a few seconds."},
      {InstallType::windowsMsix, "apply-msix-update.ps1", "corvane-windows-1.30.0.msix",
       {P::preparing, P::downloading, P::downloading, P::applying, P::done},
       "Update ready. Corvane will close and reopen in a few seconds. If it does not reopen automatically, "
       "Windows App Installer will appear so you can finish manually."},
      {InstallType::windowsExe, "apply-exe-update.ps1", "corvane-windows-1.30.0.exe",
       {P::preparing, P::downloading, P::downloading, P::applying, P::done},
       "Update ready. Corvane will close, then Windows will ask permission to install the update — click Yes. "
       "The app will reopen automatically."},
  };
  serveSigned(server_, "/r.zip", zipWithBinaries());
  serveSigned(server_, "/r.msix", fakeBinary("msix"));
  serveSigned(server_, "/r.exe", fakeBinary("setup"));
  // The launcher is not reset between cases, so the expected total goes 1, 2, 3. That shows each
  // flow started exactly one script.
  int launches = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string path = c.type == InstallType::windowsZip ? "/r.zip"
                             : c.type == InstallType::windowsMsix ? "/r.msix"
                                                                   : "/r.exe";
    const auto events = run(info(c.type, path));
    // An assertion, not an expectation: if the flow ended early there would be no script to read
    // below. The last event's error is printed to tell why.
    ASSERT_EQ(phases(events), c.phases) << (events.back().error ? *events.back().error : "");
    EXPECT_EQ(events.back().message, c.doneText);
    EXPECT_TRUE(fs::is_regular_file(stage() / c.staged));
    const fs::path script = stage() / c.script;
    ASSERT_TRUE(fs::is_regular_file(script));
    // A match at position 0 means "starts with". Windows PowerShell reads a script without the
    // mark in the system code page, which would garble paths outside ASCII.
    EXPECT_EQ(readFile(script).rfind("\xEF\xBB\xBF", 0), 0u) << "UTF-8 with a byte-order mark";
    const auto recorded = launcher_->launches();
    ASSERT_EQ(recorded.size(), static_cast<std::size_t>(++launches));
    EXPECT_EQ(recorded.back().program, "powershell");
    // The script path is an element of its own, so its quote needs no escaping here. "-File" has
    // to come last, since PowerShell passes whatever follows the path to the script as arguments.
    EXPECT_EQ(recorded.back().arguments, (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass",
                                                                    "-WindowStyle", "Hidden", "-File",
                                                                    script.string()}));
  }
  // The zip flow's extract events count files, folders and signatures aside.
  EXPECT_EQ(readFile(stage() / "extract-1.30.0" / "lib" / "Qt6Core.dll"), fakeBinary("qt"));
  EXPECT_TRUE(fs::is_directory(programData_ / "Corvane" / "updates"));
}

TEST_F(WindowsFlowsTest, ZipExtractEventsCountFilesInOrder) {
  serveSigned(server_, "/r.zip", signedZip({{"dir/", ""}, {"corvane_desktop.exe", fakeBinary("m")}, {"a.txt", "a"}}));
  const auto events = run(info(InstallType::windowsZip, "/r.zip"));
  std::vector<std::string> texts;
  for (const auto& e : events) {
    // Joins text and counters so one comparison covers both. The first event carries 0/0, then the
    // processed count rises by one up to the total.
    if (e.phase == P::extracting) texts.push_back(*e.message + " " + std::to_string(e.processed) + "/" +
                                                  std::to_string(e.total));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Reading update archive… 0/0", "Extracting 1 of 3 files… 1/3",
                                             "Extracting 2 of 3 files… 2/3", "Extracting 3 of 3 files… 3/3"}));
  EXPECT_EQ(events.back().phase, P::done);
}

TEST_F(WindowsFlowsTest, ASecondRunRecreatesTheExtractFolder) {
  serveSigned(server_, "/r.zip", zipWithBinaries());
  ASSERT_EQ(run(info(InstallType::windowsZip, "/r.zip")).back().phase, P::done);
  // Plants a file no archive contains. Extracting over the old folder would replace the files of
  // the same name and leave this one, so only a recreated folder passes.
  std::ofstream(stage() / "extract-1.30.0" / "left-over.dll") << "stale";
  ASSERT_EQ(run(info(InstallType::windowsZip, "/r.zip")).back().phase, P::done);
  EXPECT_FALSE(fs::exists(stage() / "extract-1.30.0" / "left-over.dll"));
  EXPECT_EQ(launcher_->launches().size(), 2u);
}

TEST_F(WindowsFlowsTest, RefusalsBeforeAnyScript) {
  struct Case {
    std::string name;
    std::string archive;
    std::string errorStart;
  };
  const std::string exe = fakeBinary("main");
  // The unsafe names follow a properly signed executable, so the name alone can cause the refusal.
  // Likewise "unsigned dll" carries a valid signature for the main executable, which leaves only
  // the plugin in the subfolder to fail.
  const std::vector<Case> cases = {
      {"folders only", signedZip({{"a/", ""}, {"b\\", ""}}), "Update failed: IntegrityError: The update archive holds no corvane_desktop.exe"},
      {"backslash dots", signedZip({{"corvane_desktop.exe", exe}, {"..\\x", "bad"}}), "Update failed: IntegrityError: The update archive holds an unsafe entry name: ..\\x"},
      {"drive letter", signedZip({{"corvane_desktop.exe", exe}, {"C:\\x", "bad"}}), "Update failed: IntegrityError: The update archive holds an unsafe entry name: C:\\x"},
      {"absolute", signedZip({{"corvane_desktop.exe", exe}, {"/x", "bad"}}), "Update failed: IntegrityError: The update archive holds an unsafe entry name: /x"},
      {"dots inside", signedZip({{"corvane_desktop.exe", exe}, {"a/../../x", "bad"}}), "Update failed: IntegrityError: The update archive holds an unsafe entry name"},
      {"unsigned", signedZip({{"corvane_desktop.exe", exe}}, ""), "Update failed: IntegrityError: Signature check failed for corvane_desktop.exe: the file is not signed"},
      {"wrong key", signedZip({{"corvane_desktop.exe", exe}}, testing::kOtherSigningSeed), "Update failed: IntegrityError: Signature check failed for corvane_desktop.exe: the signature does not match"},
      {"unsigned dll", buildStoredZip({{"corvane_desktop.exe", exe}, {"corvane_desktop.exe.sig", ed25519Sign(testing::kTestSigningSeed, exe)}, {"plugins/evil.dll", fakeBinary("evil")}}), "Update failed: IntegrityError: Signature check failed for evil.dll"},
      {"no new executable", signedZip({{"other.exe", exe}}), "Update failed: IntegrityError: The update archive holds no corvane_desktop.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the body at the same path. No signature is set for the archive itself, as
    // the expected signature errors concern files inside it.
    server_.setDownload("/r.zip", {c.archive});
    const auto events = run(info(InstallType::windowsZip, "/r.zip"));
    ASSERT_EQ(events.back().phase, P::error);
    EXPECT_EQ(events.back().error->rfind(c.errorStart, 0), 0u) << *events.back().error;
    expectNoScript();
    EXPECT_FALSE(fs::exists(scratch() / "x"));
    // Counted from stage()/extract-1.30.0, both "..\x" and "a/../../x" climb one level and would
    // land here.
    EXPECT_FALSE(fs::exists(stage() / "x"));
  }
}

TEST_F(WindowsFlowsTest, ATamperedOrUnsignedPackageOrInstallerWritesNoScript) {
  for (InstallType type : {InstallType::windowsMsix, InstallType::windowsExe}) {
    SCOPED_TRACE(installTypeName(type));
    const std::string body = fakeBinary("pkg");
    // Tampered: the signature is of other bytes.
    server_.setDownload("/p", {body});
    // The key is the right one and the signature is well formed, but it covers one byte more than
    // the body served, so only the comparison with the content can fail.
    server_.setDownload("/p.sig", {ed25519Sign(testing::kTestSigningSeed, body + "x")});
    auto events = run(info(type, "/p"));
    ASSERT_EQ(events.back().phase, P::error);
    // The text stops at the dot because the extension differs between the two types.
    EXPECT_NE(events.back().error->find("Signature check failed for corvane-windows-1.30.0."), std::string::npos);
    expectNoScript();
    // Unsigned: no ".sig" to be had at all.
    server_.setDownload("/q", {body});
    // The explicit 404 separates a missing signature from a wrong one, and the two give different
    // errors.
    server_.setDownload("/q.sig", {"", standin::UpdateDownload::Mode::status, 404});
    events = run(info(type, "/q"));
    ASSERT_EQ(events.back().phase, P::error);
    EXPECT_NE(events.back().error->find("the file is not signed"), std::string::npos);
    expectNoScript();
  }
}

TEST_F(WindowsFlowsTest, MissingAppDataOr404EndTheFlow) {
  serveSigned(server_, "/r.exe", fakeBinary("setup"));
  {
    // Hides the variable for this block only. The fixture's value is back at the closing brace,
    // and the 404 flow below needs it to get past preparing.
    ScopedEnv unset("APPDATA", std::nullopt);
    const auto events = run(info(InstallType::windowsExe, "/r.exe"));
    EXPECT_EQ(phases(events), (std::vector<UpdatePhase>{P::preparing, P::error}));
    EXPECT_EQ(events.back().error, "Update failed: APPDATA is not set; cannot stage the update.");
  }
  server_.setDownload("/gone.zip", {"", standin::UpdateDownload::Mode::status, 404});
  const auto events = run(info(InstallType::windowsZip, "/gone.zip"));
  // A failed download sends one downloading event, where the successful flows send two.
  EXPECT_EQ(phases(events), (std::vector<UpdatePhase>{P::preparing, P::downloading, P::error}));
  EXPECT_EQ(events.back().error, "Download failed: HTTP 404");
  EXPECT_FALSE(fs::exists(stage() / "corvane-windows-1.30.0.zip"));
  expectNoScript();
}

TEST_F(WindowsFlowsTest, ARenamedExecutableKeepsItsNameInTheZipFlowButNotTheExeFlow) {
  options_.runningExecutable = install_ / "Corvane Agent.exe";
  serveSigned(server_, "/r.zip", signedZip({{"Corvane Agent.exe", fakeBinary("m")}}));
  ASSERT_EQ(run(info(InstallType::windowsZip, "/r.zip")).back().phase, P::done);
  // The closing quote in the search text shows that the name ends a quoted path in the script.
  EXPECT_NE(readFile(stage() / "apply-update.ps1").find("Corvane Agent.exe'"), std::string::npos);

  serveSigned(server_, "/r.exe", fakeBinary("setup"));
  ASSERT_EQ(run(info(InstallType::windowsExe, "/r.exe")).back().phase, P::done);
  const std::string script = readFile(stage() / "apply-exe-update.ps1");
  // The installer flow points at the standard name in the install folder, even though the running
  // executable is called something else.
  EXPECT_NE(script.find((install_ / "corvane_desktop.exe").string() + "'"), std::string::npos);
  EXPECT_EQ(script.find("Corvane Agent.exe"), std::string::npos);
}

TEST_F(WindowsFlowsTest, ABackupFoundBetweenTheStagesEndsTheFlowBeforeApplying) {
  serveSigned(server_, "/r.zip", zipWithBinaries());
  int asked = 0;
  // The archive is valid and signed, so this answer is the only thing that can end the flow. The
  // counter shows it is asked once per run.
  options_.backupActive = [&] {
    ++asked;
    return true;
  };
  const auto events = run(info(InstallType::windowsZip, "/r.zip"));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(events.back().phase, P::error);
  EXPECT_EQ(events.back().error, "A backup started meanwhile. Update when it has finished.");
  for (const auto& e : events) EXPECT_NE(e.phase, P::applying);
  expectNoScript();
}

TEST_F(WindowsFlowsTest, ACancelledRunSendsNothingMoreAndWritesNoScript) {
  server_.setDownload("/slow.zip", {zipWithBinaries(), standin::UpdateDownload::Mode::withLength, 200, 512, 20});
  // The flag is shared through a pointer, so setting it from inside the callback is seen by the
  // flow already running.
  options_.cancelled = std::make_shared<std::atomic<bool>>(false);
  options_.progressInterval = std::chrono::milliseconds(0);
  std::vector<UpdateProgress> events;
  UpdaterService::launchUpdateWithProgress(
      info(InstallType::windowsZip, "/slow.zip"),
      [&](const UpdateProgress& e) {
        events.push_back(e);
        // Waits for a downloading event with bytes counted, so the cancel falls in the middle of
        // the transfer and not before it.
        if (e.phase == P::downloading && e.processed > 0) options_.cancelled->store(true);
      },
      options_);
  ASSERT_FALSE(events.empty());
  // A cancel is silent: neither an error nor a done event comes after the last downloading one.
  EXPECT_EQ(events.back().phase, P::downloading);
  EXPECT_FALSE(fs::exists(stage() / "corvane-windows-1.30.0.zip"));
  expectNoScript();
}

TEST(UpdateEntryTargetTest, JoinsOnlyNamesThatStayInside) {
  const fs::path root = "/r";
  struct Case {
    std::string name;
    std::optional<std::string> target;
  };
  // Backslashes must count as separators on every host. "a/./b/../c" drops the dot, enters b,
  // leaves it and ends at /r/a/c; "a/../../x" climbs above the root. "a/.." resolves to the root
  // itself, which is no file target, and "C:x" is refused even without a slash.
  const std::vector<Case> cases = {
      {"a.txt", "/r/a.txt"},        {"a\\b\\c.dll", "/r/a/b/c.dll"}, {"a/./b/../c", "/r/a/c"},
      {"..\\x", std::nullopt},      {"a/../../x", std::nullopt},     {"C:\\x", std::nullopt},
      {"C:x", std::nullopt},        {"/x", std::nullopt},            {"\\\\server\\x", std::nullopt},
      {"", std::nullopt},           {"a/..", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = update_flows::entryTarget(root, c.name);
    if (c.target) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->string(), *c.target) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane
