#pragma once
// Fixture of the image and System State runner tests: the runner fixture's
// key service and folder destination, a simulated host (drives C to F as
// folders, C system and critical) behind the drive map, and a scripted
// process runner whose wbadmin and vssadmin are the stand-in's own library,
// so the runners meet the same tree and rules as under srvsim.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "services/backup/runner_test_fixture.h"
#include "services/host/scripted_process_runner.h"
#include "services/restore/destination_backends.h"
#include "services/wsb/bmr_backup_runner.h"
#include "services/wsb/bmr_detection_service.h"
#include "services/wsb/system_state_backup_runner.h"
#include "vssadmin_sim.h"
#include "wbadmin_sim.h"
#include "winhost/host_fs.h"
#include "winhost/windows_tools.h"

namespace corvane::wsb_testing {

namespace fs = std::filesystem;
using backup_testing::patternBytes;
using backup_testing::readBytes;
using backup_testing::writeBytes;
using backup_testing::writeFile;

struct VolumeSpec {
  // A bare letter without a colon, since it also names the drive's folder; backup sets write the
  // same volume as C: with one.
  std::string letter;
  // Sizes are bytes: 100LL << 30 is 107374182400, or 100 GiB. The LL suffix is needed because the
  // shift would overflow an int.
  std::int64_t size = 100LL << 30;
  std::int64_t free = 90LL << 30;
  int driveType = 3;
};

class WsbRunnerTest : public backup_testing::RunnerTest {
 protected:
  WsbRunnerTest() : hostFs_(scratch_.root() / "host") {
    ::setenv("COMPUTERNAME", "SRV01", 1);
    ::setenv("SystemDrive", "C:", 1);
    volumes_ = {{"C"}, {"D"}, {"E"}, {"F"}};
    for (const VolumeSpec& v : volumes_) fs::create_directories(drive(v.letter));
    writeFile(drive("C") / "Windows/System32/wbadmin.exe", "stand-in");
    for (const char* hive : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"}) {
      writeBytes(drive("C") / "Windows/System32/config" / hive, patternBytes(96 * 1024, hive[1]));
    }
    writeBytes(drive("C") / "Windows/explorer.exe", patternBytes(200 * 1024, 1));
    writeFile(drive("D") / "shares/{team} (2024)/notes.txt", "meeting notes\n");
    writeBytes(drive("D") / "data/archive.bin", patternBytes(300 * 1024, 2));
    writeBytes(drive("E") / "logs/app.log", patternBytes(40 * 1024, 3));

    wb_.stateDir = scratch_.root() / "host" / "wsb";
    wb_.computerName = "SRV01";
    wb_.now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 15} + std::chrono::hours(8) + std::chrono::minutes(30);
    wb_.mapPath = [this](const std::string& w) { return hostFs_.map(w); };
    refreshVolumes();

    processes_.answerWith(toolCall("wbadmin.exe"), [this](const ProcessRequest& r) {
      ++wbadminCalls_;
      if (beforeWbadmin_) beforeWbadmin_(r);
      const wsbsim::ToolAnswer a = wsbsim::runWbadmin(r.args, wb_);
      return ProcessResult::exited(a.exitCode, a.out, a.err);
    });
    processes_.answerWith(toolCall("vssadmin.exe"), [this](const ProcessRequest& r) {
      const wsbsim::ToolAnswer a = wsbsim::runVssadmin(r.args, vss_);
      return ProcessResult::exited(a.exitCode, a.out, a.err);
    });
    // Matched by an argument and not by the program, which keeps the administrator test apart from
    // the Get-Volume query below.
    processes_.answerWith(argsContain("IsInRole"), [this](const ProcessRequest&) {
      return ProcessResult::exited(0, elevated_ ? "True\r\n" : "False\r\n");
    });
    // The list is rebuilt from volumes_ for each call, so a changed size or free space shows in
    // the next query without a call to refreshVolumes.
    processes_.answerWith(argsContain("Get-Volume"), [this](const ProcessRequest&) {
      Json list = Json::array();
      for (const VolumeSpec& v : volumes_) {
        list.push_back(Json{{"DriveLetter", v.letter}, {"FileSystemLabel", ""}, {"Size", v.size},
                            {"SizeRemaining", v.free}, {"FileSystemType", 14}, {"DriveType", v.driveType}});
      }
      return ProcessResult::exited(0, list.dump() + "\r\n");
    });
    processes_.answer(toolCall("where.exe"), ProcessResult::exited(0, "C:\\Windows\\System32\\wbadmin.exe\r\n"));

    options_.keys = keys_.get();
    // The options hold pointers to fixture members, so a runner built from them must not outlive
    // the fixture.
    options_.processRunner = &processes_;
    options_.hostFs = &hostFs_;
    options_.packWriter.writer.spoolFolder = scratch_.root();
    // 1 << 20 is 1048576 bytes, or 1 MiB, far below the 90 GiB free that a volume has by default.
    options_.systemStateStagingBytes = 1 << 20;
    options_.storeLock.pollInterval = std::chrono::milliseconds(50);
  }
  ~WsbRunnerTest() override {
    ::unsetenv("COMPUTERNAME");
    ::unsetenv("SystemDrive");
  }

  fs::path drive(const std::string& letter) const { return scratch_.root() / "host" / "drives" / letter; }
  // Both parts go into the prefix as given, without escaping. The slash after each keeps ss-1 from
  // also matching the keys of a set called ss-10.
  std::vector<std::string> keysOf(const std::string& setId, const std::string& folder) {
    return backend_->list(std::string("users/") + kUser + "/sets/" + setId + "/" + folder + "/");
  }
  // A run's staging folder or tree left on a volume.
  bool stagingLeftOn(const std::string& letter) const {
    return fs::exists(drive(letter) / "Corvane") || fs::exists(drive(letter) / "WindowsImageBackup");
  }

  // Call this after changing volumes_. The old list is cleared first, so repeated calls leave no
  // duplicates. C gets both flags and the others none, and sizes are not passed on. No folder is
  // created here, so a test that adds a letter must create its drive folder itself.
  void refreshVolumes() {
    wb_.volumes.clear();
    for (const VolumeSpec& v : volumes_) wb_.volumes.push_back({v.letter, drive(v.letter), v.letter == "C", v.letter == "C"});
  }

  // The id holds a space and a dot, so image runs meet an id that is not a plain word. Critical
  // volumes default to C: and are not derived from the volume list.
  BackupSet imageSet(std::vector<std::string> volumes, std::vector<std::string> critical = {"C:"}) const {
    Json meta{{"volumes", volumes}, {"critical_volumes", critical}, {"image_format", "wbadmin_vhdx"}};
    return BackupSet(BackupSetFields{.id = "bmr set.1",
                                     .name = "Server image",
                                     .backupType = "bmr",
                                     .typeMetadata = meta,
                                     .destinationId = std::string("local_pc"),
                                     .destinationPath = dest_.string()});
  }
  BackupSet systemStateSet(std::optional<Json> roles = std::nullopt) const {
    std::optional<Json> meta;
    // Without roles the metadata stays unset, which is a different case from metadata that is
    // present but lists no roles.
    if (roles) meta = Json{{"roles_detected", *roles}};
    return BackupSet(BackupSetFields{.id = "ss-1",
                                     .name = "System State",
                                     .backupType = "sysstate",
                                     .typeMetadata = meta,
                                     .destinationId = std::string("local_pc"),
                                     .destinationPath = dest_.string()});
  }

  RunnerResult runImage(const BackupSet& set, const CancellationToken& token = CancellationToken(),
                        std::vector<ImageBackupProgress>* progress = nullptr) {
    BmrBackupRunner runner(kUser, set, backend_, 4, options_);
    // The callback is passed on each run and the null check sits inside it, so a test that does
    // not care about progress can leave the pointer out. The vector must live until the run
    // returns.
    return runner.run(token, [progress](const ImageBackupProgress& p) {
      if (progress) progress->push_back(p);
    });
  }
  RunnerResult runSystemState(const BackupSet& set, const CancellationToken& token = CancellationToken()) {
    SystemStateBackupRunner runner(kUser, set, backend_, 4, options_);
    return runner.run(token);
  }

  // The restore point of a stored manifest, as the restore pages receive it.
  ManifestInfo restorePoint(const BackupSet& set, const std::string& manifestKey,
                            const std::optional<Bytes>& dataKey = std::nullopt) {
    // An encrypted manifest needs its data key here. Type and storage prefix fall back to empty
    // strings when the manifest lacks them, so an incomplete manifest can still be turned into a
    // restore point.
    Json m = readManifest(manifestKey, dataKey);
    return ManifestInfo{.key = manifestKey,
                        .type = m.value("type", std::string()),
                        .backupSetId = set.id(),
                        .backupSetName = set.name(),
                        .destinationId = set.destinationId(),
                        .destination = "Local Folder",
                        .backupSet = set,
                        .startedAt = IsoTime::localNow(),
                        .completedAt = IsoTime::localNow(),
                        .files = {},
                        .includePaths = {},
                        .storagePrefix = m.value("storage_prefix", std::string()),
                        .manifest = m};
  }

  // Uses the same scripted runner as the backups, so a wbadmin call made by a restore also raises
  // wbadminCalls_ and passes through beforeWbadmin_.
  ImageRestoreOptions restoreOptions() {
    ImageRestoreOptions o;
    o.keys = keys_.get();
    o.backend = backend_;
    o.processRunner = &processes_;
    o.hostFs = &hostFs_;
    return o;
  }

  // The path is opened as it stands, without the drive map, and a missing log reads as empty text.
  std::string logText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  HostFs hostFs_;
  std::vector<VolumeSpec> volumes_;
  wsbsim::WbadminHost wb_;
  wsbsim::VssadminKnobs vss_;
  ScriptedProcessRunner processes_;
  ImageBackupOptions options_;
  bool elevated_ = true;
  // Counts from construction and is not reset between runs; a test with several runs should
  // compare differences.
  int wbadminCalls_ = 0;
  // Empty by default and tested before use, because calling an empty std::function throws.
  std::function<void(const ProcessRequest&)> beforeWbadmin_;
};

}  // namespace corvane::wsb_testing
