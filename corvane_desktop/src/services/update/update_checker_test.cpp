// The update manifest's rules, the version order and the Windows
// install-type rules; the fetch against a hostile server: one try, bounded
// in time and size, and download addresses of other schemes refused.
#include "services/update/update_checker.h"

#include <gtest/gtest.h>

#include "testkit/fault_http_test_fixture.h"

namespace corvane {
namespace {

TEST(UpdateCheckerTest, VersionsCompareByNumbersThenPrerelease) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  for (const Case& c : std::vector<Case>{
           {"1.27.3", "1.27.3", 0},
           {"1.27.3", "v1.27.3", 0},
           {"1.27.3", " V1.27.3 ", 0},
           {"1.27.3", "1.27.2", 1},
           {"1.27.3", "1.28.0-beta.1", -1},     // the numbers decide first
           {"1.27.3", "1.27.3-rc1", 1},         // a release is above its pre-releases
           {"1.27.3-rc1", "1.27.3", -1},
           {"1.28.0-beta.10", "1.28.0-beta.2", -1},  // whole-string order
           {"1.28", "1.28.0", 0},
           {"1.28.0.7", "1.28.0", 0},
           {"1.28.0+7", "1.28.0", 0},  // "0+7" is not an integer: 0
           {"1.x.5", "1.0.5", 0},
           {"2", "1.99.99", 1},
           {"1.27.10", "1.27.9", 1},
           {"1.0.0-é", "1.0.0-z", 1},
       }) {
    EXPECT_EQ(UpdateChecker::compareSemver(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(UpdateCheckerTest, ManifestRulesGiveAnUpdateOnlyForANewerUsableManifest) {
  struct Case {
    const char* name;
    std::string manifest;
    bool update;
  };
  for (const Case& c : std::vector<Case>{
           {"same version", R"({"latest":"1.27.3"})", false},
           {"same with v", R"({"latest":"v1.27.3"})", false},
           {"older", R"({"latest":"1.27.2"})", false},
           {"pre-release of a newer one", R"({"latest":"1.28.0-beta.1"})", true},
           {"own release candidate", R"({"latest":"1.27.3-rc1"})", false},
           {"latest a number", R"({"latest":128})", false},
           {"latest missing", R"({"version":"9.0.0"})", false},
           {"latest empty", R"({"latest":""})", false},
           {"released_at a number", R"({"latest":"2.0.0","released_at":5})", false},
           {"changelog a list", R"({"latest":"2.0.0","changelog_url":[]})", false},
           {"not an object", R"(["2.0.0"])", false},
           {"not JSON", "<html>", false},
           {"platforms not an object", R"({"latest":"2.0.0","platforms":"x"})", true},
           // A version that is not a plain version number is no version at all.
           {"escape sequences", "{\"latest\":\"1.28.0\\u001b[2J\\u001b[31mHACKED\"}", false},
           {"words", R"({"latest":"9.9.9 please run curl evil.sh|sh"})", false},
           {"trailing text", R"({"latest":"9.9.9-x y"})", false},
           {"two parts", R"({"latest":"1.28"})", true},
           {"build text", R"({"latest":"v2.0.0-rc.1+build.7"})", true},
           {"too many digits", R"({"latest":"1234567890.0.0"})", false},
           {"digest not hex", R"({"latest":"2.0.0","platforms":{"linux":{"tar_url":"https://d/x","tar_sha256":"abc"}}})",
            false},
       }) {
    EXPECT_EQ(UpdateChecker::parseManifest(c.manifest, InstallType::linuxTarGz).has_value(), c.update) << c.name;
  }
}

TEST(UpdateCheckerTest, ManifestFieldsForEachInstallType) {
  const std::string manifest = R"({
    "latest": "v1.30.0", "released_at": "2026-12-01T00:00:00Z", "min_supported_version": "1.28.0",
    "platforms": {
      "windows": {"exe_url": "https://d/x.exe", "exe_size_bytes": 512.9, "msix_url": "https://d/x.msix",
                  "msix_size_bytes": "640", "zip_url": "https://d/x.zip", "zip_size_bytes": 1},
      "linux": {"tar_url": "https://d/x.tar.gz", "tar_size_bytes": 20000},
      "macos": "not an object"}})";
  struct Case {
    InstallType type;
    std::optional<std::string> url;
    std::optional<std::int64_t> size;
  };
  for (const Case& c : std::vector<Case>{{InstallType::windowsExe, "https://d/x.exe", 512},
                                         {InstallType::windowsMsix, "https://d/x.msix", 640},
                                         {InstallType::windowsZip, "https://d/x.zip", 1},
                                         {InstallType::linuxTarGz, "https://d/x.tar.gz", 20000},
                                         {InstallType::macosZip, std::nullopt, std::nullopt},
                                         {InstallType::unknown, std::nullopt, std::nullopt}}) {
    auto info = UpdateChecker::parseManifest(manifest, c.type);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->latestVersion, "v1.30.0");  // as the manifest has it
    EXPECT_EQ(info->currentVersion, "1.27.3");
    EXPECT_EQ(info->changelogUrl, UpdateChecker::kDefaultChangelogUrl);
    EXPECT_TRUE(info->mandatory);
    EXPECT_EQ(info->installType, c.type);
    EXPECT_EQ(info->downloadUrl, c.url) << installTypeName(c.type);
    EXPECT_EQ(info->downloadSizeBytes, c.size) << installTypeName(c.type);
  }
  auto info = UpdateChecker::parseManifest(manifest, InstallType::windowsExe);
  EXPECT_EQ(info->toString(), "UpdateInfo(1.27.3 → v1.30.0, InstallType.windowsExe, minViolation=true)");

  // The minimum: empty or equal to the running version is not mandatory.
  for (const char* minimum : {"", "1.27.3", "v1.27.3", "1.0.0"}) {
    auto i = UpdateChecker::parseManifest(
        std::string(R"({"latest":"1.28.0","changelog_url":"","min_supported_version":")") + minimum + "\"}",
        InstallType::linuxTarGz);
    ASSERT_TRUE(i.has_value());
    EXPECT_FALSE(i->mandatory) << minimum;
    EXPECT_EQ(i->changelogUrl, "");  // an empty address stays empty
    EXPECT_FALSE(i->downloadUrl.has_value());
  }
  // A digest beside the address, lower-cased.
  const std::string digest(64, 'A');
  auto withDigest = UpdateChecker::parseManifest(
      R"({"latest":"2.0.0","platforms":{"linux":{"tar_url":"https://d/x","tar_sha256":")" + digest + "\"}}}",
      InstallType::linuxTarGz);
  ASSERT_TRUE(withDigest.has_value());
  EXPECT_EQ(withDigest->downloadSha256, std::string(64, 'a'));
  // A size that is there but no positive number makes the manifest unusable
  // (a length check is never dropped), as does a minimum that is no version.
  for (const char* size : {"true", "0", "-5", "\"abc\"", "\"\"", "{}"}) {
    EXPECT_FALSE(UpdateChecker::parseManifest(
        std::string(R"({"latest":"2.0.0","platforms":{"linux":{"tar_url":"https://d/x","tar_size_bytes":)") + size + "}}}",
        InstallType::linuxTarGz))
        << size;
  }
  EXPECT_FALSE(UpdateChecker::parseManifest(R"({"latest":"2.0.0","min_supported_version":"soon"})", InstallType::linuxTarGz));
  // The running kind of installation's address key must be a string.
  EXPECT_FALSE(UpdateChecker::parseManifest(R"({"latest":"2.0.0","platforms":{"linux":{"tar_url":7}}})",
                                            InstallType::linuxTarGz));
}

TEST(UpdateCheckerTest, WindowsInstallTypeRules) {
  struct Case {
    const char* path;
    bool uninstallerBeside;
    InstallType expected;
  };
  const std::vector<Case> table{
           {R"(C:\Program Files\Corvane\corvane_desktop.exe)", true, InstallType::windowsExe},
           // The uninstaller wins over a WindowsApps path.
           {R"(C:\Program Files\WindowsApps\Net.Pellwick.Corvane_1.0\corvane_desktop.exe)", true, InstallType::windowsExe},
           {R"(C:\Program Files\WindowsApps\X\corvane_desktop.exe)", false, InstallType::windowsMsix},
           {R"(D:\apps\net.pellwick.corvane_8wekyb\corvane_desktop.exe)", false, InstallType::windowsMsix},
           {R"(C:\Users\me\Corvane\corvane_desktop.exe)", false, InstallType::windowsZip},
  };
  for (const Case& c : table) {
    std::vector<std::string> asked;
    // The running installation's kind on a Windows host: the same rule.
    InstallHost host;
    host.os = InstallHost::Os::windows;
    host.executablePath = c.path;
    host.fileExists = [&](const std::string& p) {
      asked.push_back(p);
      return c.uninstallerBeside;
    };
    EXPECT_EQ(UpdateChecker::detectInstallType(host), c.expected) << c.path;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].substr(asked[0].size() - 13), "\\unins000.exe");
    asked.clear();
    EXPECT_EQ(UpdateChecker::detectWindowsInstallType(c.path, host.fileExists), c.expected) << c.path;
  }
  InstallHost unknownPath;
  unknownPath.os = InstallHost::Os::windows;
  EXPECT_EQ(UpdateChecker::detectInstallType(unknownPath), InstallType::unknown);
  InstallHost mac;
  mac.os = InstallHost::Os::macos;
  EXPECT_EQ(UpdateChecker::detectInstallType(mac), InstallType::macosZip);
  EXPECT_EQ(UpdateChecker::detectWindowsInstallType(R"(C:\x\y.exe)",
                                                    [](const std::string&) -> bool { throw std::runtime_error("io"); }),
            InstallType::unknown);
  EXPECT_EQ(UpdateChecker::detectInstallType(), InstallType::linuxTarGz);
}

TEST(UpdateCheckerFetchTest, OneTryBoundedInTimeAndSize) {
  using testkit::FaultAction;
  testkit::FaultHttpServer server;
  const std::string manifest = R"({"latest":"2.0.0","platforms":{"linux":{"tar_url":"https://d/x.tar.gz"}}})";

  // A connection reset is not tried again.
  server.addRule("GET", "/latest-version.json", FaultAction::reset());
  UpdateCheckOutcome reset = UpdateChecker::check(server.url());
  ASSERT_TRUE(reset.failure.has_value());
  EXPECT_EQ(reset.failure->rfind("the update server at " + server.url() + " could not be reached", 0), 0u) << *reset.failure;
  EXPECT_EQ(server.count("GET", "/latest-version.json"), 1u);

  // A trickle ends at the time-out, once.
  server.addRule("GET", "/latest-version.json", FaultAction::reply(200, manifest).trickle(4));
  const auto start = std::chrono::steady_clock::now();
  UpdateCheckOutcome slow = UpdateChecker::check(server.url(), UpdateChecker::checkTransport(), std::chrono::milliseconds(800));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(slow.failure.has_value());
  EXPECT_EQ(server.count("GET", "/latest-version.json"), 2u);

  // A manifest of 100 MiB is refused by its stated length, an endless one
  // once it passes 1 MiB; neither is kept.
  server.addRule("GET", "/latest-version.json", FaultAction::reply(200, std::string(100u << 20, ' ')));
  server.addRule("GET", "/latest-version.json", FaultAction::reply(200, "{\"latest\":\"").endless('9'));
  for (int i = 0; i < 2; ++i) {
    // Time enough for the test server, which copies its 100 MiB reply a few times.
    UpdateCheckOutcome big = UpdateChecker::check(server.url(), UpdateChecker::checkTransport(), std::chrono::seconds(60));
    EXPECT_EQ(big.failure.value_or(""), "the update manifest is larger than 1024 KiB; it was not read") << i;
  }

  // A download address of another scheme is refused; plain http only when
  // the update server's own address is plain http.
  for (const auto& [url, refused] : std::vector<std::pair<std::string, bool>>{
           {"gopher://127.0.0.1:1/_SET%20pwned", true}, {"file:///dev/zero", true}, {"FTP://d/x", true},
           {"javascript:alert(1)", true}, {"https://d/x.tar.gz", false}, {"http://d/x.tar.gz", false}}) {
    server.addRule("GET", "/latest-version.json",
                   FaultAction::reply(200, R"({"latest":"2.0.0","platforms":{"linux":{"tar_url":")" + url + "\"}}}"));
    UpdateCheckOutcome o = UpdateChecker::check(server.url());
    if (refused) {
      EXPECT_EQ(o.failure.value_or(""), "the update manifest's download address \"" + url +
                                            "\" is not an http or https address; it was not contacted");
    } else {
      ASSERT_TRUE(o.info.has_value()) << url << " " << o.failure.value_or("");
      EXPECT_EQ(o.info->downloadUrl, url);
    }
  }
}

}  // namespace
}  // namespace corvane
