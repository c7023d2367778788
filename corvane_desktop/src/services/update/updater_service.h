#pragma once
// UpdaterService: turns an UpdateInfo into a staged and applied release,
// reporting UpdateProgress events as it goes.
//
// Flows by install type: windowsZip (download the archive, extract it into a
// fresh "extract-<version>" folder, verify, write "apply-update.ps1"),
// windowsMsix and windowsExe (download the package or installer, verify,
// write its script), linuxTarGz and macosZip (download only, into the
// user's Downloads folder). The Windows flows stage under
// %APPDATA%\Corvane\updates and log under %ProgramData%\Corvane\updates.
//
// Safety: an archive entry that is absolute or leads out of the extract
// folder ends the flow before anything is written for it. Before a script
// is written every executable and library the script would install or run
// (each ".exe" and ".dll" of the extract folder, the package, the installer)
// must pass the CodeSignatureVerifier; one failure ends the flow and no
// script is written. Scripts get their values only through fillTemplate
// (quoted literals, one pass) and start only through the ScriptLauncher.
//
// The download is written to "<file>.part" (made new, never through a
// link) and renamed into place only when complete: a body of another length
// than the reply's Content-Length, or than the manifest's size whatever the
// reply stated (a body longer than that size is cut off as it arrives), a
// body that differs from the manifest's SHA-256 when it names one, a broken
// connection or a write failure ends in an error event and leaves no file.
// Without a size in the manifest the download is capped (maxUnsizedBytes)
// and must state its length (Content-Length or chunked encoding) unless a
// digest checks it. Only http and https addresses are ever contacted.
// It has a connect time-out and an idle time-out: a window of idleTimeout
// that brings fewer than minProgressBytes (a trickle) fails it as well as
// silence does. The download-only flow writes into a new private folder
// (mode 0700) in the user's Downloads folder and never over a file.
// Progress events are throttled to one per 100 ms, plus the first and the
// final one. Every failure of a step becomes the last event (phase error)
// instead of an exception.
//
// Two stages: stage() downloads and unpacks (everything slow), apply()
// sends `applying`, verifies, writes and starts the script and sends
// `done`. A caller that must look at the world in between (is a backup
// running now?) runs them apart; launchUpdateWithProgress runs both and
// asks Options::backupActive between them. Blocking; any thread; one run at
// a time. Options::cancelled stops a run at its next event or network piece.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_transport.h"
#include "services/update/code_signature_verifier.h"
#include "services/update/script_launcher.h"
#include "services/update/update_info.h"

namespace corvane {

// The update download location: APPDATA's "Corvane/updates" (Windows), else
// XDG_DATA_HOME's, else HOME's ".local/share/Corvane/updates", else the
// temporary folder itself (TMPDIR, else "/tmp"). `env` reads a variable
// (none when unset).
std::filesystem::path updateDownloadLocation(
    const std::function<std::optional<std::string>(const char* name)>& env);

// What a finished download must also pass.
struct UpdateDownloadChecks {
  std::optional<std::string> sha256;  // lower-case hex
  bool replaceExisting = true;        // false: an existing target fails the download
};

class UpdaterService {
 public:
  using Listener = std::function<void(const UpdateProgress&)>;

  struct Options {
    std::shared_ptr<HttpTransport> transport;  // null: libcurl
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds idleTimeout{60000};
    std::chrono::milliseconds progressInterval{100};
    // With no size in the manifest, a download longer than this is refused.
    std::int64_t maxUnsizedBytes = std::int64_t{1} << 30;
    // Each idleTimeout window of a download must bring at least this much.
    std::int64_t minProgressBytes = 1024;
    // The longest a whole download may take, however steadily it moves.
    std::chrono::milliseconds downloadTimeout{std::chrono::hours(1)};
    std::shared_ptr<CodeSignatureVerifier> verifier;  // null: the build's
    std::shared_ptr<ScriptLauncher> launcher;          // null: the build's
    // The running executable (null: this process's) and process id (0: this process's).
    std::optional<std::filesystem::path> runningExecutable;
    std::int64_t processId = 0;
    // Asked between the stages: true ends the flow with kBackupStartedText.
    std::function<bool()> backupActive;
    // Set from any thread to stop the run (it then sends nothing more).
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  static constexpr const char* kBackupStartedText = "A backup started meanwhile. Update when it has finished.";

  // What stage() left for apply(): none when the flow already ended (its
  // last event sent: an error, or `done` of the download-only flow).
  struct Staged {
    UpdateInfo info;
    std::filesystem::path stageDir, logDir, file, extractDir;
  };
  static std::optional<Staged> stage(const UpdateInfo& info, const Listener& listener, const Options& options);
  static void apply(const Staged& staged, const Listener& listener, const Options& options);

  // %APPDATA%\Corvane\updates (raises StateError "APPDATA is not set; cannot
  // stage the update." without it) and %ProgramData%\Corvane\updates (else
  // PROGRAMDATA's, the machine folder's variable off Windows, else APPDATA's,
  // else C:\ProgramData's).
  static std::filesystem::path stagingFolder();
  static std::filesystem::path logFolder();
  // The log folder's path, not created.
  static std::filesystem::path logFolderPath();
  // Where an apply script's log and status file can be, in the order to
  // look: the log folder, then the staging folder when it differs.
  static std::vector<std::filesystem::path> applyLogFolders();

  // Runs the flow of the update's install type and sends each event to `listener`.
  static void launchUpdateWithProgress(const UpdateInfo& info, const Listener& listener);
  static void launchUpdateWithProgress(const UpdateInfo& info, const Listener& listener, const Options& options);

  // Streams `url` into `target` (see above); raises on failure after sending
  // the error-free events that came before. Used by every flow.
  static void streamDownload(const std::filesystem::path& target, std::int64_t expectedSize, const std::string& url,
                             const Listener& listener, const Options& options,
                             const UpdateDownloadChecks& checks = UpdateDownloadChecks());
  // http:// or https:// (any case).
  static bool allowedDownloadScheme(const std::string& url);

  // "Downloaded <count> of <total>" or "Downloaded <count>" in B / KB / MB.
  static std::string downloadMessage(std::int64_t count, std::int64_t total);
  static std::string sizeText(std::int64_t bytes);

  // The folder of the download-only flow: a new folder, mode 0700, named
  // "corvane-update-XXXXXX" in the update download location that About
  // shows (updateDownloadLocation). The user's "Corvane" and "updates"
  // folders above it are made, or narrowed, owner-only. Raises
  // FileSystemError when it cannot be made.
  // Each run's download folder holds kHolderFile: the run's process
  // (installation_id.h), so that other runs leave it alone while it lives.
  static constexpr const char* kHolderFile = ".holder.json";
  static std::filesystem::path downloadsFolder();
  // After a download into `kept` finished: the other "corvane-update-*"
  // folders of this user in the same place go, those holding a finished
  // download (superseded by this one) and those without one last changed
  // longer than `abandonedAfter` ago (a run that was stopped or crashed).
  // Links, other users' folders and the folders of runs whose process still
  // lives (their holder file) are left alone; another installation's are
  // judged by their time alone.
  static void removeOtherDownloadFolders(const std::filesystem::path& kept, std::chrono::milliseconds abandonedAfter);
  // The name the download-only flow gives `info`'s archive, for its
  // platform: "corvane-linux-<version>.tar.gz", "corvane-macos-<version>.zip".
  static std::string downloadOnlyName(const UpdateInfo& info);
  // The newest complete download of `info`'s archive in the update download
  // location (a regular file in one of its "corvane-update-" folders); none
  // when there is none.
  static std::optional<std::filesystem::path> downloadedArchive(const UpdateInfo& info);
  // How to install a downloaded archive at `path` by hand.
  static std::string installHint(const UpdateInfo& info, const std::filesystem::path& path);
};

}  // namespace corvane
