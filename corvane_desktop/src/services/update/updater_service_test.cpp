// The download step and the download-only flow against the update-server
// stand-in: event sequences, totals, throttling, refusals and cut-short bodies.
#include "services/update/updater_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "models/scratch_env_test_fixture.h"
#include "update_server/update_server.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using standin::UpdateDownload;

class UpdaterServiceTest : public testing::ScratchEnvTest {
 protected:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    home_ = scratch() / "home";
    // A Downloads folder exists and stays untouched: the download goes where
    // About says it goes.
    fs::create_directories(home_ / "Downloads");
    fs::create_directories(updates());
    oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    server_.start();
  }
  void TearDown() override {
    server_.stop();
    ::setenv("HOME", oldHome_.c_str(), 1);
    ScratchEnvTest::TearDown();
  }

  UpdateInfo info(const std::string& path, std::optional<std::int64_t> size = std::nullopt) {
    UpdateInfo i;
    i.latestVersion = "1.30.0";
    i.currentVersion = "1.27.3";
    i.installType = InstallType::linuxTarGz;
    i.downloadUrl = server_.baseUrl() + path;
    i.downloadSizeBytes = size;
    return i;
  }
  std::vector<UpdateProgress> run(const UpdateInfo& i) {
    std::vector<UpdateProgress> events;
    UpdaterService::launchUpdateWithProgress(i, [&](const UpdateProgress& e) { events.push_back(e); });
    return events;
  }
  // The update download location About shows (XDG_DATA_HOME's, as the
  // scratch environment sets it).
  fs::path updates() const { return scratch() / "appdata" / "Corvane" / "updates"; }
  fs::path target() const { return updates() / "corvane-linux-1.30.0.tar.gz"; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Nothing of the download is left in the folder.
  void expectNothingLeft() {
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_TRUE(fs::is_empty(updates()));
    EXPECT_TRUE(fs::is_empty(home_ / "Downloads"));
  }

  fs::path home_;
  std::string oldHome_;
  standin::UpdateServer server_;
};

TEST_F(UpdaterServiceTest, DownloadOnlyFlowWritesTheFileAndEndsDone) {
  const std::string body(10000, 'z');
  server_.setDownload("/f.tar.gz", {body});
  auto events = run(info("/f.tar.gz", 10000));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].phase, UpdatePhase::preparing);
  EXPECT_EQ(events[0].message, "Preparing update…");
  EXPECT_EQ(events[1].phase, UpdatePhase::downloading);
  EXPECT_EQ(events[1].total, 10000);  // the manifest's size until the reply states its own
  EXPECT_EQ(events[1].message, "Connecting…");
  EXPECT_EQ(events[2].processed, 10000);
  EXPECT_EQ(events[2].total, 10000);
  EXPECT_EQ(events[2].message, "Downloaded 9.8 KB of 9.8 KB");
  EXPECT_EQ(events[3].phase, UpdatePhase::done);
  EXPECT_EQ(events[3].message, "Downloaded to " + target().string() +
                                   ".\nTo install it, quit Corvane, extract it over your install folder (tar -xzf \"" +
                                   target().string() + "\" -C <install folder>) and start Corvane again.");
  EXPECT_TRUE(fs::is_empty(home_ / "Downloads")) << "nothing lands outside the download location";
  EXPECT_EQ(read(target()), body);
  EXPECT_FALSE(fs::exists(target().string() + ".part"));
}

TEST_F(UpdaterServiceTest, WithoutAnyLengthEveryMessageCountsOnly) {
  server_.setDownload("/f", {std::string(3000, 'a'), UpdateDownload::Mode::chunked, 200, 1000, 150});
  auto events = run(info("/f"));
  ASSERT_GE(events.size(), 4u);
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    if (i + 2 == events.size()) break;  // the final event: processed and total are the count
    EXPECT_EQ(events[i].total, 0);
    EXPECT_EQ(events[i].message->find(" of "), std::string::npos) << *events[i].message;
  }
  // Pieces 150 ms apart give progress between the first and the final event.
  EXPECT_GE(events.size(), 5u);
  const UpdateProgress& last = events[events.size() - 2];
  EXPECT_EQ(last.processed, 3000);
  EXPECT_EQ(last.total, 3000);
  EXPECT_EQ(last.message, "Downloaded 2.9 KB");
  EXPECT_EQ(events.back().phase, UpdatePhase::done);
}

TEST_F(UpdaterServiceTest, ManySmallPiecesWithinTheIntervalGiveNoIntermediateEvent) {
  server_.setDownload("/f", {std::string(4096, 'b'), UpdateDownload::Mode::withLength, 200, 64, 0});
  auto events = run(info("/f"));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].processed, 4096);
  EXPECT_EQ(events[2].message, "Downloaded 4.0 KB of 4.0 KB");
}

TEST_F(UpdaterServiceTest, RefusalsAndCutsEndInAnErrorAndLeaveNoFile) {
  server_.setDownload("/missing", {"gone", UpdateDownload::Mode::status, 404});
  auto events = run(info("/missing"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].message, "Connecting…");
  EXPECT_EQ(events[2].phase, UpdatePhase::error);
  EXPECT_EQ(events[2].error, "Download failed: HTTP 404");
  expectNothingLeft();

  // A body shorter than its stated length is an error and nothing is kept.
  server_.setDownload("/cut", {std::string(5000, 'c'), UpdateDownload::Mode::cutShort, 200, 1000, 0, 20000});
  events = run(info("/cut"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().phase, UpdatePhase::error);
  EXPECT_EQ(events.back().error->rfind("Update failed: ", 0), 0u) << *events.back().error;
  expectNothingLeft();

  // Without a Content-Length the manifest's size is the stated length.
  server_.setDownload("/short", {std::string(5000, 'c'), UpdateDownload::Mode::chunked});
  events = run(info("/short", 9000));
  EXPECT_EQ(events.back().error, "Update failed: IntegrityError: Download incomplete: received 5000 of 9000 bytes");
  expectNothingLeft();

  // A stated length that agrees with the body but not with the manifest's
  // size is not the release the manifest describes.
  server_.setDownload("/other", {std::string(10000, 'o')});
  events = run(info("/other", 20000));
  EXPECT_EQ(events.back().error,
            "Update failed: IntegrityError: Download refused: received 10000 bytes where the update manifest names 20000");
  expectNothingLeft();

  // An older complete file of that name survives a failed new download.
  std::ofstream(target()) << "previous";
  events = run(info("/cut"));
  EXPECT_EQ(events.back().phase, UpdatePhase::error);
  EXPECT_EQ(read(target()), "previous");
}

TEST_F(UpdaterServiceTest, FlowChoiceRefusals) {
  UpdateInfo none = info("/x");
  none.downloadUrl = "";
  auto events = run(none);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].phase, UpdatePhase::error);
  EXPECT_EQ(events[0].error, "No download URL available for this platform.");

  UpdateInfo unknown = info("/x");
  unknown.installType = InstallType::unknown;
  events = run(unknown);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].phase, UpdatePhase::preparing);
  EXPECT_EQ(events[1].error, "Auto-update is not supported on this platform.");

  // A version text that would lead out of the folder is refused before any request.
  UpdateInfo evil = info("/x");
  evil.latestVersion = "../../escape";
  events = run(evil);
  EXPECT_EQ(events.back().phase, UpdatePhase::error);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdaterServiceTest, SizeTexts) {
  EXPECT_EQ(UpdaterService::sizeText(1023), "1023 B");
  EXPECT_EQ(UpdaterService::sizeText(1024), "1.0 KB");
  EXPECT_EQ(UpdaterService::sizeText(1048576), "1.0 MB");
  EXPECT_EQ(UpdaterService::downloadMessage(512, 0), "Downloaded 512 B");
  EXPECT_EQ(UpdaterService::downloadMessage(512, 2048), "Downloaded 512 B of 2.0 KB");
}

}  // namespace
}  // namespace corvane
