// The bare-metal restore page end to end on the simulated server SRV01: a
// bare-metal backup of C: and D: made by the real runner (srvsim playing
// wbadmin, which records every file it wrote), the restore point listed
// by the restore service and opened on the page, and the page's run of the
// real restore runner rebuilding the WindowsImageBackup tree in a folder on
// another drive file for file, with RESTORE_INSTRUCTIONS.txt beside it. The
// same folder offered again is refused: it now holds a tree.
#include <gtest/gtest.h>

#include <QtCore/QUrl>
#include <QtWidgets/QPushButton>

#include <filesystem>
#include <fstream>

#include "core/sim_root.h"
#include "services/jobs/job_backends.h"
#include "services/restore/real_restore_runner.h"
#include "ui/screens/server_restore/bmr_restore_screen.h"
#include "ui/screens/server_restore/server_restore_test_fixture.h"
#include "ui/testkit/sim_host_layers.h"

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;

// `size` bytes of a pattern of the seed's own.
void writePattern(const fs::path& p, std::size_t size, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

class BmrRestoreOnServer : public ServerRestoreTestOn<ScreensOnSim<SrvSimLayer>> {
 protected:
  BmrRestoreScreen* openPage(const ManifestInfo& point) {
    return open(new BmrRestoreScreen(app().pages(), point, machineServerRestoreSeams()));
  }
  void pick(const QString& folder) {
    presenter_.pickerAnswers.push_back(folder);
    click("bmrRestore.folder");
  }
  // The files of the newest wbadmin run: relative path -> SHA-256.
  winsim::Json lastWbadminFiles() {
    winsim::Json files;
    for (const winsim::Json& line : sim().journal())
      if (line.value("tool", "") == "wbadmin" && line.contains("extras") && line["extras"].contains("files"))
        files = line["extras"]["files"];
    return files;
  }
};

TEST_F(BmrRestoreOnServer, TheTreeWbadminWroteIsRebuiltInAFolderWithItsInstructions) {
  writePattern(sim().mapped("C:\\Windows\\explorer.exe"), 300 * 1024, 1);
  writePattern(sim().mapped("D:\\Shares\\{team} (2024)\\plan.docx"), 200 * 1024, 2);
  startApp();
  BackupSetFields fields;
  fields.id = "1700000000400";
  fields.name = "SRV01 Image";
  fields.backupType = "bmr";
  fields.typeMetadata = Json{{"volumes", {"C:", "D:"}}, {"critical_volumes", {"C:"}}};
  fields.scheduleType = "manual";
  fields.destinations = {localDestination("bmr")};
  const BackupSet set(fields);
  ASSERT_TRUE(backUp(set)) << "the bare-metal backup through the state";
  const winsim::Json written = lastWbadminFiles();
  ASSERT_GE(written.size(), 3u) << written.dump();

  RealRestoreRunner::Options options;
  options.backendFactory = [](const DestinationConfig& d) { return buildDestinationBackend(d); };
  const std::vector<ManifestInfo> points = RealRestoreRunner(userId(), {set}, options).listManifests();
  ASSERT_EQ(points.size(), 1u);
  ASSERT_EQ(points[0].type, "bmr");

  BmrRestoreScreen* page = openPage(points[0]);
  EXPECT_TRUE(text("bmrRestore.headerLine").contains(" · computer: SRV01 · volumes: C:, D: · "))
      << text("bmrRestore.headerLine").toStdString();
  pick(QStringLiteral("E:\\Recovery"));
  click("bmrRestore.start");
  ASSERT_TRUE(pumpUntil([&] { return page->result().has_value(); }, std::chrono::seconds(120)));
  const BmrRestoreResult& result = *page->result();
  ASSERT_TRUE(result.success) << bmrFailedLine(result).toStdString();
  EXPECT_FALSE(appState().isRestoreRunning(set.id()));
  EXPECT_TRUE(shown("bmrRestore.nextSteps"));

  // Every file wbadmin wrote, and nothing more, byte for byte.
  const fs::path tree = sim().mapped("E:\\Recovery\\WindowsImageBackup");
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree))
    if (entry.is_regular_file()) ++files;
  EXPECT_EQ(files, written.size());
  for (const auto& [relative, digest] : written.items())
    EXPECT_EQ(winsim::sha256File(tree / relative), digest.get<std::string>()) << relative;
  const fs::path instructions = sim().mapped("E:\\Recovery\\RESTORE_INSTRUCTIONS.txt");
  ASSERT_TRUE(fs::is_regular_file(instructions));
  std::ifstream in(instructions);
  const std::string instructionsText((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(instructionsText.find("SRV01"), std::string::npos) << instructionsText;
  ASSERT_TRUE(shown("bmrRestore.openInstructions"));
  shoot(page, QStringLiteral("bmr_result_success"));
  click("bmrRestore.openInstructions");
  ASSERT_EQ(urls_.opened.size(), 1u);
  // Opened where the drive map put it, not as the Windows path the runner names.
  EXPECT_EQ(urls_.opened[0],
            QUrl::fromLocalFile(QString::fromStdString(instructions.string())).toString(QUrl::FullyEncoded).toStdString());
  click("bmrRestore.done");

  // The folder now holds a tree: a fresh page refuses it before any run.
  page = openPage(points[0]);
  pick(QStringLiteral("E:\\Recovery"));
  presenter_.messages.clear();
  click("bmrRestore.start");
  ASSERT_TRUE(pumpUntil([&] { return !presenter_.messages.empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(presenter_.messages.back().text,
            "This folder already holds a WindowsImageBackup; pick an empty folder or drive");
  EXPECT_FALSE(page->restoring());
  EXPECT_FALSE(page->result().has_value());
}

}  // namespace
}  // namespace corvane::ui::testing
