// The download step and the download-only flow against the update-server
// stand-in: event sequences, totals, throttling, refusals and cut-short
// bodies; the private download folder, the digest, the cap, the least
// progress and the schemes that are never contacted.
#include "services/update/updater_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hashing/content_hasher.h"
#include "models/scratch_env_test_fixture.h"
#include "testkit/connection_counter_test_fixture.h"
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
  std::vector<UpdateProgress> run(const UpdateInfo& i, const UpdaterService::Options& options = {}) {
    std::vector<UpdateProgress> events;
    UpdaterService::launchUpdateWithProgress(i, [&](const UpdateProgress& e) { events.push_back(e); }, options);
    return events;
  }
  // The download lands in a new private folder of its own inside `base`,
  // named for its platform.
  static fs::path downloaded(const fs::path& base) {
    for (const auto& e : fs::directory_iterator(base))
      if (e.path().filename().string().rfind("corvane-update-", 0) == 0) return e.path() / "corvane-linux-1.30.0.tar.gz";
    return base / "corvane-update-(none)" / "corvane-linux-1.30.0.tar.gz";
  }
  // The update download location About shows (XDG_DATA_HOME's, as the
  // scratch environment sets it).
  fs::path updates() const { return scratch() / "appdata" / "Corvane" / "updates"; }
  fs::path target() const { return downloaded(updates()); }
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
  const fs::path older = updates() / "corvane-linux-1.30.0.tar.gz";
  std::ofstream(older) << "previous";
  events = run(info("/cut"));
  EXPECT_EQ(events.back().phase, UpdatePhase::error);
  EXPECT_EQ(read(older), "previous");
}

TEST_F(UpdaterServiceTest, TheDownloadGoesIntoANewPrivateFolderAndFollowsNoPlantedLink) {
  // No folder of the user's (neither HOME nor XDG_DATA_HOME): the shared
  // temporary folder, where another user could have planted links under the
  // names a download would use.
  const fs::path shared = scratch() / "shared-tmp";
  fs::create_directories(shared);
  struct TmpDir {
    explicit TmpDir(const fs::path& p) : xdg(std::getenv("XDG_DATA_HOME")) {
      ::setenv("TMPDIR", p.c_str(), 1);
      ::unsetenv("XDG_DATA_HOME");
    }
    ~TmpDir() {
      ::unsetenv("TMPDIR");
      ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    }
    std::string xdg;
  } tmpDir(shared);
  ::unsetenv("HOME");
  const fs::path victim = scratch() / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, shared / "corvane-linux-1.30.0.tar.gz");
  fs::create_symlink(victim, shared / "corvane-linux-1.30.0.tar.gz.part");

  server_.setDownload("/f.tar.gz", {std::string(5000, 'n')});
  auto events = run(info("/f.tar.gz", 5000));
  ASSERT_EQ(events.back().phase, UpdatePhase::done) << events.back().error.value_or("");
  EXPECT_EQ(read(victim), "keep me");
  const fs::path file = downloaded(shared);
  EXPECT_EQ(read(file), std::string(5000, 'n'));
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(*events.back().message, "Downloaded to " + file.string() + ".\n" +
                                        UpdaterService::installHint(info("/f.tar.gz"), file));

  // Each run makes a folder of its own; the download it supersedes goes.
  events = run(info("/f.tar.gz", 5000));
  ASSERT_EQ(events.back().phase, UpdatePhase::done);
  int folders = 0;
  for (const auto& e : fs::directory_iterator(shared)) folders += e.path().filename().string().rfind("corvane-update-", 0) == 0;
  EXPECT_EQ(folders, 1);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read(downloaded(shared)), std::string(5000, 'n'));
  EXPECT_EQ(read(victim), "keep me");
}

TEST_F(UpdaterServiceTest, ADownloadIsCheckedByDigestLengthCapAndProgress) {
  const std::string body(6000, 'd');
  const std::string digest = "5b5c5d3ee5ad6a4e0e09bb52fbc6bfe4f7a4ff7c7f45a93ca3cda0d5e2ec1d0d";  // not the body's
  server_.setDownload("/f", {body});

  UpdateInfo wrong = info("/f", 6000);
  wrong.downloadSha256 = digest;
  auto events = run(wrong);
  EXPECT_EQ(events.back().error->rfind("Update failed: IntegrityError: Download refused: its SHA-256 is ", 0), 0u)
      << *events.back().error;
  EXPECT_NE(events.back().error->find(" where the update manifest names " + digest), std::string::npos);
  expectNothingLeft();

  UpdateInfo right = info("/f");
  right.downloadSha256 = hashChunk(toBytes(body));
  events = run(right);
  ASSERT_EQ(events.back().phase, UpdatePhase::done) << events.back().error.value_or("");
  EXPECT_EQ(read(target()), body);
  fs::remove_all(target().parent_path());

  // No size in the manifest: a reply longer than the cap is refused as soon
  // as it says so, or, without saying, once it passes the cap.
  UpdaterService::Options capped;
  capped.maxUnsizedBytes = 4096;
  for (const auto mode : {UpdateDownload::Mode::withLength, UpdateDownload::Mode::chunked}) {
    server_.setDownload("/big", {std::string(100000, 'b'), mode, 200, 1000, 0});
    events = run(info("/big"), capped);
    EXPECT_NE(events.back().error->find("bytes is more than the 4096 an update may be when the update manifest names no size"),
              std::string::npos)
        << *events.back().error;
    expectNothingLeft();
  }

  // A trickle keeps the connection busy and gets nowhere: it fails once a
  // window of the idle time brings less than the least progress.
  UpdaterService::Options impatient;
  impatient.idleTimeout = std::chrono::milliseconds(600);
  impatient.minProgressBytes = 1024;
  server_.setDownload("/slow", {std::string(2000, 's'), UpdateDownload::Mode::withLength, 200, 10, 100});
  const auto start = std::chrono::steady_clock::now();
  events = run(info("/slow"), impatient);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(events.back().error->find("Download stalled: "), std::string::npos) << *events.back().error;
  EXPECT_NE(events.back().error->find(" bytes in the last 600 ms"), std::string::npos) << *events.back().error;
  expectNothingLeft();

  // A trickle just above the least progress still ends: the whole download has a time limit.
  UpdaterService::Options limited;
  limited.idleTimeout = std::chrono::milliseconds(400);
  limited.minProgressBytes = 10;
  limited.downloadTimeout = std::chrono::milliseconds(1500);
  server_.setDownload("/steady", {std::string(20000, 's'), UpdateDownload::Mode::withLength, 200, 20, 50});
  const auto steadyStart = std::chrono::steady_clock::now();
  events = run(info("/steady"), limited);
  EXPECT_LT(std::chrono::steady_clock::now() - steadyStart, std::chrono::seconds(10));
  EXPECT_NE(events.back().error->find("Download took longer than 1500 ms ("), std::string::npos) << *events.back().error;
  expectNothingLeft();
}

TEST_F(UpdaterServiceTest, OnlyHttpAndHttpsAddressesAreEverContacted) {
  testkit::ConnectionCounter listener;
  for (const std::string& url : {"gopher://127.0.0.1:" + std::to_string(listener.port()) + "/_SET%20pwned%201",
                                std::string("file:///dev/zero"), "dict://127.0.0.1:" + std::to_string(listener.port()) + "/x"}) {
    UpdateInfo i = info("/x");
    i.downloadUrl = url;
    auto events = run(i);
    EXPECT_EQ(events.back().error, "Update failed: Download refused: \"" + url +
                                       "\" is not an http or https address; it was not contacted");
    expectNothingLeft();
  }
  EXPECT_EQ(listener.count(), 0);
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
