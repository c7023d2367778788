// The About page's paths from each environment, the apply-log texts, link
// display texts and the answers of "Check for Updates".
#include "ui/screens/about/about_texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "models/scratch_env_test_fixture.h"

namespace corvane::ui {
namespace {

EnvReader envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AboutTextsTest, PathsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* stage;
    const char* log;       // on Windows
    const char* linuxLog;  // nullptr: as on Windows
  };
  // Without a machine folder's variable the log lies in the system's own
  // machine folder: never a Windows path on Linux.
  const Case cases[] = {
      {{{"APPDATA", "/u/AppData"}, {"HOME", "/home/u"}, {"ProgramData", "/pd"}}, "/u/AppData/Corvane/updates",
       "/pd/Corvane/updates/apply-update.log", nullptr},
      {{{"APPDATA", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/Corvane/updates",
       "C:\\ProgramData/Corvane/updates/apply-update.log", "/var/lib/Corvane/updates/apply-update.log"},
      {{{"HOME", "/home/u"}, {"ProgramData", ""}}, "/home/u/.local/share/Corvane/updates",
       "C:\\ProgramData/Corvane/updates/apply-update.log", "/var/lib/Corvane/updates/apply-update.log"},
      // Without any folder of the user's the download goes to the temporary folder.
      {{}, "/tmp", "C:\\ProgramData/Corvane/updates/apply-update.log", "/var/lib/Corvane/updates/apply-update.log"},
      // The variables this build's machine and user folders come from.
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x/data"}, {"PROGRAMDATA", "/m"}}, "/x/data/Corvane/updates",
       "/m/Corvane/updates/apply-update.log", nullptr},
      {{{"APPDATA", "/u/AppData"}, {"XDG_DATA_HOME", "/x/data"}, {"ProgramData", "/pd"}, {"PROGRAMDATA", "/m"}},
       "/u/AppData/Corvane/updates", "/pd/Corvane/updates/apply-update.log", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aboutUpdateStageDir(envOf(c.env)), QString::fromUtf8(c.stage));
    EXPECT_EQ(aboutApplyLogPath(envOf(c.env), HostSystem::windows), QString::fromUtf8(c.log));
    EXPECT_EQ(aboutApplyLogPath(envOf(c.env), HostSystem::linuxOs), QString::fromUtf8(c.linuxLog ? c.linuxLog : c.log));
  }
}

class ApplyLogTextTest : public corvane::testing::ScratchEnvTest {};

TEST_F(ApplyLogTextTest, PresentMissingAndUnreadable) {
  const std::filesystem::path log = scratch() / "apply-update.log";
  const QString path = QString::fromStdString(log.string());
  EXPECT_EQ(applyLogText(path, HostSystem::windows),
            "No apply-update.log found at:\n" + path +
                "\n\nThis means no update has been attempted on this machine yet, or the apply script never reached "
                "the logging step. Trigger an update from the dashboard banner and check here again.");
  // Off Windows nothing applies an update, so no log is ever written there: no update to wait for.
  EXPECT_EQ(applyLogText(path, HostSystem::linuxOs),
            "No apply-update.log found at:\n" + path +
                "\n\nOn this system an update is only downloaded, for you to install; nothing applies it here, so "
                "no apply log is written.");
  std::ofstream(log) << "[2026-12-15T10:00:00.0000000+00:00] updater start pid=1 parent=2 dir=C:\\x\n";
  EXPECT_EQ(applyLogText(path), "[2026-12-15T10:00:00.0000000+00:00] updater start pid=1 parent=2 dir=C:\\x\n");
  std::filesystem::remove(log);
  std::filesystem::create_directories(log);  // exists, but cannot be read as a file
  EXPECT_TRUE(applyLogText(path).startsWith("Could not read " + path + ":\n"));
}

TEST(AboutTextsTest, LinksShowTheirAddressWithoutTheScheme) {
  EXPECT_EQ(linkDisplayText("https://docs.corvane.example/changelog"), "docs.corvane.example/changelog");
  EXPECT_EQ(linkDisplayText("mailto:support@corvane.example"), "support@corvane.example");
  for (const auto* links : {&aboutResourceLinks(), &aboutLegalLinks()}) {
    for (const AboutLink& link : *links) {
      EXPECT_FALSE(linkDisplayText(link.target).contains("://")) << link.target.toStdString();
      EXPECT_FALSE(linkDisplayText(link.target).startsWith("mailto:"));
    }
  }
}

TEST(AboutTextsTest, CheckForUpdatesAnswers) {
  EXPECT_EQ(checkForUpdatesAnswer(std::nullopt), "You are on v1.27.3 — the latest version.");
  UpdateInfo info;
  info.latestVersion = "1.30.0";
  info.currentVersion = "1.27.3";
  EXPECT_EQ(checkForUpdatesAnswer(info), "Update available: v1.30.0 (you have v1.27.3). Open the dashboard to install.");
}

}  // namespace
}  // namespace corvane::ui
