// The stages of UpdaterService: choosing the flow, staging (download, and
// the zip flow's extraction) and applying (verification, the script, its
// start).
#include "services/update/updater_flows.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "common/errors.h"
#include "common/visible_text.h"
#include "services/update/apply_scripts.h"
#include "services/update/updater_service.h"
#include "services/update/zip_reader.h"

namespace corvane {

namespace fs = std::filesystem;

namespace update_flows {

// Staging builds names such as corvane-windows-1.28.0.zip and extract-1.28.0 from this text, so it
// must pass here before a path is made. "1.28.0+5" passes; "../x" fails at the slash, and an empty
// text or one of 65 characters fails by its length.
void checkVersionText(const std::string& version) {
  bool ok = !version.empty() && version.size() <= 64 && version != "." && version != "..";
  for (char c : version) {
    // std::isalnum is undefined for negative values, which a plain char above 127 can be; hence
    // the cast.
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+');
  }
  if (!ok) throw FormatError("The update's version text \"" + version + "\" cannot name a file");
}

// Works on the text alone and never looks at the disk. "a/./b\\..\\c.dll" collects a, skips ".",
// adds b, drops it again at "..", adds c.dll and gives root/a/c.dll.
std::optional<fs::path> entryTarget(const fs::path& root, const std::string& name) {
  // A colon is refused anywhere in the name, not just after a drive letter. A NUL is refused
  // because system calls would end the path there, at another name than the one judged.
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::string piece;
  auto flush = [&]() -> bool {
    if (piece == "..") {
      // Stepping above the root is refused at once, even if later parts would lead back in:
      // "a/../../x" fails at the second "..".
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    piece.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      piece.push_back(c);
    }
  }
  // The last piece has no separator after it, so it is flushed here. A name like "a/.." leaves no
  // parts and would mean the root itself, which is no file to write.
  if (!flush() || parts.empty()) return std::nullopt;
  fs::path out = root;
  for (const auto& p : parts) out /= p;
  return out;
}

}  // namespace update_flows

namespace {

using update_flows::FlowEnded;
using Listener = UpdaterService::Listener;

// Thrown by the guarded listener to unwind a run. It does not derive from std::exception, so
// handlers for real failures do not take it for one.
struct Cancelled {};

// An unset variable and an empty one both come back as empty text, so callers need only one test.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The result serves twice in apply: its folder is the install folder, and its file name is the one
// the zip archive must contain.
fs::path runningExecutable(const UpdaterService::Options& options) {
  if (options.runningExecutable) return *options.runningExecutable;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw StateError("UpdaterService: the running executable cannot be found");
  return self;
}

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileSystemError("open failed", path.string(), errno);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is closed before it is tested, so a write that fails only when the buffer is flushed
// is noticed. A failed open ends in the same test, because the stream stays in its failed state.
void writeWhole(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw FileSystemError("write failed", path.string(), errno);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The download step, plus the detached signature beside the file when the
// verifier needs one (fetched quietly: it is small).
void download(const fs::path& target, const UpdateInfo& info, const Listener& listener,
              const UpdaterService::Options& options, const CodeSignatureVerifier& verifier, bool withSignature) {
  // A missing size is passed as 0, which makes streamDownload apply its cap for unsized files
  // instead. The true lets the finished file replace one of the same name, as a second run for the
  // same version needs.
  UpdaterService::streamDownload(target, info.downloadSizeBytes.value_or(0), *info.downloadUrl, listener, options,
                                 {info.downloadSha256, true});
  if (withSignature && verifier.detachedSignature()) {
    UpdaterService::Options quiet = options;
    // The signature is requested with size 0, so this cap of 65536 bytes is the one that applies
    // to it.
    quiet.maxUnsizedBytes = 64 * 1024;  // a signature is a few hundred bytes
    const fs::path sig = target.string() + ".sig";
    std::error_code ec;
    // A signature left by an earlier run of the same version must not end up beside the new file
    // when the fetch below brings none.
    fs::remove(sig, ec);
    try {
      // Only FlowEnded, a reply other than 200, is swallowed below. Other failures, such as a lost
      // connection or a body over the cap, go on to the caller and end the staging.
      UpdaterService::streamDownload(sig, 0, *info.downloadUrl + ".sig", [](const UpdateProgress&) {}, quiet);
    } catch (const FlowEnded&) {
      // No signature to be had: verification below fails closed on its own.
    }
  }
}

// Returns a filled value or leaves by an exception. The signatures of the extracted binaries are
// not judged here but in apply.
std::optional<UpdaterService::Staged> stageZip(const UpdateInfo& info, const Listener& listener,
                                               const UpdaterService::Options& options,
                                               const CodeSignatureVerifier& verifier) {
  UpdaterService::Staged s{info, UpdaterService::stagingFolder(), UpdaterService::logFolder(), {}, {}};
  s.file = s.stageDir / ("corvane-windows-" + info.latestVersion + ".zip");
  s.extractDir = s.stageDir / ("extract-" + info.latestVersion);
  // Files left from an earlier extraction of this version would otherwise mix with the new ones
  // and be treated as part of the archive.
  fs::remove_all(s.extractDir);
  fs::create_directories(s.extractDir);
  download(s.file, info, listener, options, verifier, false);
  listener({UpdatePhase::extracting, 0, 0, "Reading update archive…", {}});
  const std::string archive = readWhole(s.file);
  ZipReader zip(archive);
  // These point at the reader's entries, so `zip` must stay alive until the extraction loop is
  // done.
  std::vector<const ZipEntry*> files;
  for (const auto& e : zip.entries()) {
    if (!e.isFolder()) files.push_back(&e);
  }
  // Every name is judged before anything is written, so a bad entry late in
  // the archive leaves no half-extracted folder behind.
  for (const ZipEntry* e : files) {
    if (!update_flows::entryTarget(s.extractDir, e->name)) {
      throw IntegrityError("The update archive holds an unsafe entry name: " + e->name);
    }
  }
  const auto n = static_cast<std::int64_t>(files.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const ZipEntry& e = *files[static_cast<std::size_t>(i)];
    // The loop above has called entryTarget with the same root and name, so there is a value to
    // dereference.
    writeWhole(*update_flows::entryTarget(s.extractDir, e.name), zip.read(e));
    // Sent after each file, counting from 1, so a cancel is noticed between two files. An archive
    // without files sends nothing here; apply then refuses it for lacking the executable.
    listener({UpdatePhase::extracting, i + 1, n,
              "Extracting " + std::to_string(i + 1) + " of " + std::to_string(n) + " files…", {}});
  }
  return s;
}

// The .msix and .exe packages are applied as one file, so extractDir stays empty and the signature
// is checked on the download itself.
std::optional<UpdaterService::Staged> stageSingle(const UpdateInfo& info, const char* extension,
                                                  const Listener& listener, const UpdaterService::Options& options,
                                                  const CodeSignatureVerifier& verifier) {
  UpdaterService::Staged s{info, UpdaterService::stagingFolder(), UpdaterService::logFolder(), {}, {}};
  s.file = s.stageDir / ("corvane-windows-" + info.latestVersion + extension);
  download(s.file, info, listener, options, verifier, true);
  return s;
}

void runDownloadOnly(const UpdateInfo& info, const Listener& listener, const UpdaterService::Options& options) {
  // streamDownload makes the same two tests, but by then downloadsFolder would have created this
  // run's folder; a refused address leaves nothing on disk this way.
  if (hasUserInfo(*info.downloadUrl)) {
    throw StateError("Download refused: the address names a user and password; it was not contacted");
  }
  if (!UpdaterService::allowedDownloadScheme(*info.downloadUrl)) {
    throw StateError("Download refused: \"" + *info.downloadUrl + "\" is not an http or https address; it was not contacted");
  }
  // Named for its platform, in a folder of its own in the update download
  // location About shows.
  const fs::path folder = UpdaterService::downloadsFolder();
  const fs::path target = folder / UpdaterService::downloadOnlyName(info);
  try {
    UpdaterService::streamDownload(target, info.downloadSizeBytes.value_or(0), *info.downloadUrl, listener, options,
                                   {info.downloadSha256, false});
  } catch (...) {
    std::error_code ec;
    // The holder file goes first because fs::remove deletes a folder only when it is empty. Errors
    // here are ignored so that the failure that led here is the one passed on.
    fs::remove(folder / UpdaterService::kHolderFile, ec);
    fs::remove(folder, ec);  // this run's own folder, empty again
    throw;
  }
  // Earlier downloads are superseded by this one; folders of runs that never
  // finished go too, once they cannot still be downloading.
  UpdaterService::removeOtherDownloadFolders(folder, options.downloadTimeout * 2);
  listener({UpdatePhase::done,
            0,
            0,
            "Downloaded to " + oneLineText(target.string()) + ".\n" + UpdaterService::installHint(info, target),
            {}});
}

// Every executable and library the zip script would copy into the install
// folder, and the new executable itself, which must be there.
void verifyExtracted(const fs::path& extractDir, const fs::path& newExeName, const CodeSignatureVerifier& verifier) {
  // The executable must lie at the top of the extracted folder; one of the same name in a
  // subfolder does not count.
  if (!fs::is_regular_file(extractDir / newExeName)) {
    throw IntegrityError("The update archive holds no " + newExeName.string());
  }
  std::vector<fs::path> binaries;
  for (const auto& item : fs::recursive_directory_iterator(extractDir)) {
    if (!item.is_regular_file()) continue;
    // Lower-cased so that "X.DLL" is verified just like "x.dll".
    const std::string ext = lower(item.path().extension().string());
    if (ext == ".exe" || ext == ".dll") binaries.push_back(item.path());
  }
  // Directory iteration has no fixed order; sorting makes the order of the verifications the same
  // for the same files.
  std::sort(binaries.begin(), binaries.end());
  for (const auto& b : binaries) verifier.verify(b);
}

// The returned listener refers to the caller's one, which must outlive it; stage and apply keep
// theirs within the call. The cancel flag is looked at only when an event is sent, and that event
// is then not delivered. Without a flag the listener is returned as it is.
Listener guardedListener(const Listener& listener, const UpdaterService::Options& options) {
  if (!options.cancelled) return listener;
  return [&listener, cancelled = options.cancelled](const UpdateProgress& e) {
    if (cancelled->load()) throw Cancelled{};
    listener(e);
  };
}

// Turns each way a body can end into a normal return. FlowEnded stays silent because its step has
// already sent an error event, a cancel is only logged, and a std::exception is logged and becomes
// one error event.
template <class F>
void runGuarded(const Listener& listener, F&& body) {
  try {
    body();
  } catch (const FlowEnded&) {
  } catch (const Cancelled&) {
    std::cerr << "UpdaterService: run cancelled" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "UpdaterService: update failed: " << oneLineText(e.what()) << std::endl;
    try {
      // This listener is the guarded one and may throw Cancelled itself; without the inner catch
      // that would leave stage or apply as an exception.
      listener({UpdatePhase::error, 0, 0, {}, std::string("Update failed: ") + e.what()});
    } catch (const Cancelled&) {
    }
  }
}

}  // namespace

// Staging cannot go on without this folder, so a missing APPDATA or a failed creation raises,
// unlike in logFolder.
fs::path UpdaterService::stagingFolder() {
  const std::string appData = envText("APPDATA");
  if (appData.empty()) throw StateError("APPDATA is not set; cannot stage the update.");
  const fs::path dir = fs::path(appData) / "Corvane" / "updates";
  fs::create_directories(dir);
  return dir;
}

// Only works out the path and creates nothing. Both spellings are tried because variable names are
// case-sensitive outside Windows. With only APPDATA set, the result is the same folder as the
// staging folder.
fs::path UpdaterService::logFolderPath() {
  std::string base = envText("ProgramData");
  if (base.empty()) base = envText("PROGRAMDATA");
  if (base.empty()) base = envText("APPDATA");
  if (base.empty()) base = "C:\\ProgramData";
  return fs::path(base) / "Corvane" / "updates";
}

fs::path UpdaterService::logFolder() {
  const fs::path dir = logFolderPath();
  std::error_code ec;
  // A failure to create the folder is dropped: a missing log folder does not stop the staging.
  fs::create_directories(dir, ec);
  return dir;
}

// The folder that apply names for its log and status comes first. The staging folder follows only
// when it is a different one, so no folder is listed twice.
std::vector<fs::path> UpdaterService::applyLogFolders() {
  std::vector<fs::path> folders{logFolderPath()};
  const std::string appData = envText("APPDATA");
  if (!appData.empty()) {
    const fs::path staging = fs::path(appData) / "Corvane" / "updates";
    if (staging != folders.front()) folders.push_back(staging);
  }
  return folders;
}

// A value comes back only for the three Windows types. A download-only run that succeeded returns
// none, as an error or a cancel does, so a caller tells them apart by the events.
std::optional<UpdaterService::Staged> UpdaterService::stage(const UpdateInfo& info, const Listener& outer,
                                                            const Options& options) {
  const Listener listener = guardedListener(outer, options);
  if (!info.downloadUrl || info.downloadUrl->empty()) {
    // Even this single event goes through runGuarded, since the guarded listener throws when the
    // run is already cancelled.
    runGuarded(listener, [&] { listener({UpdatePhase::error, 0, 0, {}, "No download URL available for this platform."}); });
    return std::nullopt;
  }
  // Assigned only after a staging function has returned, so one that throws halfway leaves it
  // empty.
  std::optional<Staged> staged;
  runGuarded(listener, [&] {
    listener({UpdatePhase::preparing, 0, 0, "Preparing update…", {}});
    if (info.installType == InstallType::unknown) {
      listener({UpdatePhase::error, 0, 0, {}, "Auto-update is not supported on this platform."});
      return;
    }
    // Has to come before the switch, where each flow builds file names from the version.
    update_flows::checkVersionText(info.latestVersion);
    const auto verifier = options.verifier ? options.verifier : defaultCodeSignatureVerifier();
    switch (info.installType) {
      case InstallType::linuxTarGz:
      case InstallType::macosZip:
        runDownloadOnly(info, listener, options);
        return;
      case InstallType::windowsZip:
        staged = stageZip(info, listener, options, *verifier);
        return;
      case InstallType::windowsMsix:
        staged = stageSingle(info, ".msix", listener, options, *verifier);
        return;
      case InstallType::windowsExe:
        staged = stageSingle(info, ".exe", listener, options, *verifier);
        return;
      case InstallType::unknown:
        return;
    }
  });
  return staged;
}

// The order matters: the files are verified first, then the script is written, and only then
// started. An exception in an earlier step becomes an error event, and no script is launched.
void UpdaterService::apply(const Staged& s, const Listener& outer, const Options& options) {
  const Listener listener = guardedListener(outer, options);
  runGuarded(listener, [&] {
    listener({UpdatePhase::applying, 0, 0, "Stopping Corvane processes…", {}});
    const auto verifier = options.verifier ? options.verifier : defaultCodeSignatureVerifier();
    const auto launcher = options.launcher ? options.launcher : defaultScriptLauncher();
    const fs::path exe = runningExecutable(options);
    const fs::path installDir = exe.parent_path();
    // A processId of 0 stands for this very process.
    const std::int64_t pid = options.processId ? options.processId : static_cast<std::int64_t>(::getpid());
    std::map<std::string, std::string> values{
        {"LOG", (s.logDir / "apply-update.log").string()},
        {"STATUS", (s.logDir / "apply-update-status.json").string()},
    };
    // Types other than msix and exe fall to the zip kind here, but those that are not windowsZip
    // are turned away in the switch before a script is written.
    ApplyScriptKind kind = s.info.installType == InstallType::windowsMsix  ? ApplyScriptKind::msix
                           : s.info.installType == InstallType::windowsExe ? ApplyScriptKind::exe
                                                                           : ApplyScriptKind::zip;
    // A script of an earlier run never outlives a run that fails its checks.
    const fs::path script = s.stageDir / applyScriptFileName(kind);
    std::error_code gone;
    fs::remove(script, gone);
    std::string doneText;
    switch (s.info.installType) {
      case InstallType::windowsZip:
        // Verified now rather than when staged, so the files are judged as they lie just before
        // the script is written, however long ago they were extracted.
        verifyExtracted(s.extractDir, exe.filename(), *verifier);
        values["INSTALL"] = installDir.string();
        values["EXE"] = (installDir / exe.filename()).string();
        values["EXTRACTED"] = s.extractDir.string();
        values["ZIP"] = s.file.string();
        doneText = "Update ready. Corvane will close and reopen in a few seconds.";
        break;
      case InstallType::windowsMsix:
        verifier->verify(s.file);
        values["MSIX"] = s.file.string();
        values["EXPECTED"] = s.info.latestVersion;
        doneText =
            "Update ready. Corvane will close and reopen in a few seconds. If it does not reopen automatically, "
            "Windows App Installer will appear so you can finish manually.";
        break;
      case InstallType::windowsExe:
        verifier->verify(s.file);
        values["SETUP"] = s.file.string();
        values["INSTALL"] = installDir.string();
        // The name is fixed here, whereas the zip flow keeps the file name of the running
        // executable.
        values["EXE"] = (installDir / "corvane_desktop.exe").string();
        values["EXPECTED"] = s.info.latestVersion;
        values["PUBLISHER"] = expectedUpdatePublisher();
        doneText =
            "Update ready. Corvane will close, then Windows will ask permission to install the update — click Yes. "
            "The app will reopen automatically.";
        break;
      // stage returns nothing for the other types, so this is reached only by a Staged value built
      // elsewhere; it ends as an error event.
      default:
        throw StateError("UpdaterService: nothing to apply for " + installTypeName(s.info.installType));
    }
    writeApplyScript(script, fillTemplate(applyScriptTemplate(kind), values, pid));
    launcher->launchDetached({"powershell",
                              {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-File",
                               script.string()}});
    // Sent only once launchDetached has returned; if it throws, runGuarded sends an error event
    // instead.
    listener({UpdatePhase::done, 0, 0, doneText, {}});
  });
}

}  // namespace corvane
