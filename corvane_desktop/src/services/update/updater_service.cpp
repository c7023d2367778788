#include "services/update/updater_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "common/errors.h"
#include "common/visible_text.h"
#include "hashing/content_hasher.h"
#include "platform/atomic_file.h"
#include "platform/installation_id.h"
#include "platform/owner_only.h"
#include "services/update/updater_flows.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// "600 ms", "60 s", "60 min".
std::string durationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Writes the body into the part file, counting and throttling progress,
// hashing it when the manifest names a digest, and refusing what cannot be
// the release (more than the manifest's size, or than the cap without one;
// a body with no length anyone could check; a trickle that makes no
// progress).
class DownloadSink : public HttpBodySink {
 public:
  DownloadSink(const fs::path& partPath, std::int64_t manifestSize, bool withDigest,
               const UpdaterService::Listener& listener, const UpdaterService::Options& options)
      : partPath_(partPath), manifestSize_(manifestSize), withDigest_(withDigest), total_(manifestSize),
        listener_(listener), options_(options) {}
  ~DownloadSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void begin(int status, const HttpHeaders& headers) override {
    status_ = status;
    if (status != 200) return;
    if (auto length = findHeader(headers, "content-length")) {
      try {
        statedLength_ = std::stoll(*length);
        total_ = *statedLength_;
      } catch (const std::exception&) {
      }
    }
    const bool chunked = findHeader(headers, "transfer-encoding").value_or("").find("chunked") != std::string::npos;
    if (manifestSize_ <= 0) {
      if (statedLength_ && *statedLength_ > options_.maxUnsizedBytes) throw overCap(*statedLength_);
      // A body that simply ends when the connection closes, with no size in
      // the manifest and no digest, could be cut anywhere and still look whole.
      if (!statedLength_ && !chunked && !withDigest_) {
        throw IntegrityError("Download refused: the server announced no length, and the update manifest names no "
                             "size or digest to check the file against");
      }
    }
    // A part file left by an earlier run goes (removing a link removes the
    // link, never what it points to); the new one must be made here, new,
    // and is never opened through a link.
    std::error_code ec;
    fs::remove(partPath_, ec);
    fd_ = ::open(partPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw FileSystemError("open failed", partPath_.string(), errno);
    started_ = lastEvent_ = windowStart_ = SteadyClock::now();
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    if (status_ != 200) return true;  // a refusal's body is not kept
    writeAllToFd(fd_, ByteSpan(data, size), partPath_.string());
    if (withDigest_) hash_.update(ByteSpan(data, size));
    count_ += static_cast<std::int64_t>(size);
    // More than the manifest names is never the release: stop at once
    // instead of filling the disk with what a server sends.
    if (manifestSize_ > 0 && count_ > manifestSize_) {
      throw IntegrityError("Download refused: the server sent more than the " + std::to_string(manifestSize_) +
                           " bytes the update manifest names");
    }
    if (manifestSize_ <= 0 && count_ > options_.maxUnsizedBytes) throw overCap(count_);
    const auto now = SteadyClock::now();
    // A trickle just above the least progress would still never end: the
    // whole download has a time limit too.
    if (now - started_ >= options_.downloadTimeout) {
      throw TransportError(TransportError::Kind::timeout,
                           "Download took longer than " + durationText(options_.downloadTimeout) + " (" +
                               std::to_string(count_) + " bytes received); it was stopped");
    }
    // A trickle keeps the connection alive without getting anywhere: each
    // idle-time window must bring at least minProgressBytes.
    if (now - windowStart_ >= options_.idleTimeout) {
      if (count_ - windowCount_ < options_.minProgressBytes) {
        throw TransportError(TransportError::Kind::timeout,
                             "Download stalled: " + std::to_string(count_ - windowCount_) + " bytes in the last " +
                                 durationText(options_.idleTimeout));
      }
      windowStart_ = now;
      windowCount_ = count_;
    }
    if (now - lastEvent_ >= options_.progressInterval) {
      listener_({UpdatePhase::downloading, count_, total_, UpdaterService::downloadMessage(count_, total_), {}});
      lastEvent_ = now;
    }
    return true;
  }

  void close() {
    if (fd_ < 0) return;
    const bool synced = ::fsync(fd_) == 0;
    const int err = errno;
    const int rc = ::close(fd_);
    fd_ = -1;
    if (!synced) throw FileSystemError("fsync failed", partPath_.string(), err);
    if (rc != 0) throw FileSystemError("close failed", partPath_.string(), errno);
  }

  int status() const { return status_; }
  std::int64_t count() const { return count_; }
  std::int64_t total() const { return total_; }
  std::optional<std::int64_t> statedLength() const { return statedLength_; }
  std::string digest() { return hash_.finishHex(); }

 private:
  IntegrityError overCap(std::int64_t bytes) const {
    return IntegrityError("Download refused: " + std::to_string(bytes) + " bytes is more than the " +
                          std::to_string(options_.maxUnsizedBytes) +
                          " an update may be when the update manifest names no size");
  }

  fs::path partPath_;
  std::int64_t manifestSize_;  // 0: the manifest names no size
  bool withDigest_;
  std::int64_t total_;
  const UpdaterService::Listener& listener_;
  const UpdaterService::Options& options_;
  int fd_ = -1;
  Sha256 hash_;
  int status_ = 0;
  std::int64_t count_ = 0;
  std::optional<std::int64_t> statedLength_;
  SteadyClock::time_point started_, lastEvent_, windowStart_;
  std::int64_t windowCount_ = 0;
};

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A folder of this user's (never a link) made owner-only; others' folders
// and anything that is not a folder are left alone.
void narrowToOwner(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 07777) == kOwnerOnlyFolderMode) return;
  if (::chmod(folder.c_str(), kOwnerOnlyFolderMode) != 0) {
    std::cerr << "UpdaterService: could not make " << oneLineText(folder.string())
              << " owner-only: " << oneLineText(std::strerror(errno)) << std::endl;
  }
}

}  // namespace

std::string UpdaterService::sizeText(std::int64_t bytes) {
  char buf[48];
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  }
  return buf;
}

std::string UpdaterService::downloadMessage(std::int64_t count, std::int64_t total) {
  if (total > 0) return "Downloaded " + sizeText(count) + " of " + sizeText(total);
  return "Downloaded " + sizeText(count);
}

fs::path updateDownloadLocation(const std::function<std::optional<std::string>(const char* name)>& env) {
  const auto set = [&](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (value && !value->empty()) return value;
    return std::nullopt;
  };
  if (auto appData = set("APPDATA")) return fs::path(*appData) / "Corvane" / "updates";
  // Off Windows the user's data folder is XDG_DATA_HOME's, as for every other file of the user.
  if (auto xdg = set("XDG_DATA_HOME")) return fs::path(*xdg) / "Corvane" / "updates";
  if (auto home = set("HOME")) return fs::path(*home) / ".local" / "share" / "Corvane" / "updates";
  // No folder of the user's: the shared temporary folder itself (a folder of
  // a fixed name there could have been prepared by someone else).
  if (auto tmp = set("TMPDIR")) return fs::path(*tmp);
  return fs::path("/tmp");
}

namespace {

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

fs::path UpdaterService::downloadsFolder() {
  // The update download location About shows; in it a new folder of this
  // run's own (mode 0700, a name no one could have prepared), so nothing
  // already there, and no link planted in a shared folder, is ever written
  // through.
  const fs::path base = updateDownloadLocation(processEnvironment);
  std::error_code ec;
  if (base.filename() == "updates" && base.parent_path().filename() == "Corvane") {
    // The user's own folders: owner-only like every other folder of the
    // agent, also when an earlier version made them readable by all.
    createOwnerOnlyFolders(base, ec);
    narrowToOwner(base.parent_path());
    narrowToOwner(base);
  } else {
    fs::create_directories(base, ec);
  }
  std::string pattern = (base / "corvane-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw FileSystemError("mkdtemp failed", pattern, errno);
  // Whose folder this is: another run's clean-up leaves it alone while this
  // process lives, also once its download is complete.
  nlohmann::json holder = nlohmann::json::object();
  writeHolder(holder, thisProcessHolder());
  const fs::path holderFile = fs::path(pattern) / kHolderFile;
  std::ofstream out(holderFile, std::ios::binary | std::ios::trunc);
  out << holder.dump();
  out.close();
  if (!out) throw FileSystemError("write failed", holderFile.string(), errno);
  return pattern;
}

void UpdaterService::removeOtherDownloadFolders(const fs::path& kept, std::chrono::milliseconds abandonedAfter) {
  const fs::path base = kept.parent_path();
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    if (folder == kept || folder.filename().string().rfind("corvane-update-", 0) != 0) continue;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A folder of a run still going (its download may be complete, and
    // about to be reported) is that run's.
    std::optional<HolderVerdict> verdict;
    {
      std::ifstream in(folder / kHolderFile, std::ios::binary);
      const nlohmann::json holder = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
      if (holder.is_object()) {
        const ProcessHolder owner = readHolder(holder);
        const ProcessHolder self = thisProcessHolder();
        // An earlier download of this very process is superseded like any
        // other finished one; another live process's is that process's.
        const bool mine = owner.installation == self.installation && owner.boot == self.boot &&
                          owner.pid == self.pid && owner.start == self.start;
        verdict = mine ? HolderVerdict::gone : judgeHolder(owner);
      }
    }
    if (verdict == HolderVerdict::alive) continue;
    bool finished = false;
    auto newest = fs::last_write_time(folder, ec);
    if (ec) continue;
    std::error_code inner;
    for (fs::directory_iterator f(folder, inner), fend; !inner && f != fend; f.increment(inner)) {
      const std::string name = f->path().filename().string();
      const bool part = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
      if (!part && name != kHolderFile && fs::is_regular_file(fs::symlink_status(f->path(), inner))) finished = true;
      std::error_code timeEc;
      const auto when = fs::last_write_time(f->path(), timeEc);
      if (!timeEc && when > newest) newest = when;
    }
    // Another installation's run (a copied machine folder) is judged by its time only.
    if (verdict == HolderVerdict::foreign && now - newest < abandonedAfter) continue;
    if (!finished && now - newest < abandonedAfter) continue;  // perhaps another run's, still going
    std::error_code removed;
    fs::remove_all(folder, removed);
    if (removed) {
      std::cerr << "UpdaterService: could not remove the old download folder " << oneLineText(folder.string()) << ": "
                << oneLineText(removed.message()) << std::endl;
    }
  }
}

std::string UpdaterService::downloadOnlyName(const UpdateInfo& info) {
  const bool tar = info.installType == InstallType::linuxTarGz;
  return (tar ? "corvane-linux-" : "corvane-macos-") + info.latestVersion + (tar ? ".tar.gz" : ".zip");
}

std::optional<fs::path> UpdaterService::downloadedArchive(const UpdateInfo& info) {
  const fs::path base = updateDownloadLocation(processEnvironment);
  const std::string name = downloadOnlyName(info);
  std::optional<fs::path> newest;
  fs::file_time_type newestTime{};
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("corvane-update-", 0) != 0) continue;
    const fs::path file = it->path() / name;
    // A complete download only: its own regular file, never a link.
    std::error_code fileEc;
    if (!fs::is_regular_file(fs::symlink_status(file, fileEc))) continue;
    const auto when = fs::last_write_time(file, fileEc);
    if (fileEc) continue;
    if (!newest || when > newestTime) {
      newest = file;
      newestTime = when;
    }
  }
  return newest;
}

std::string UpdaterService::installHint(const UpdateInfo& info, const fs::path& path) {
  if (info.installType == InstallType::linuxTarGz) {
    return "To install it, quit Corvane, extract it over your install folder (tar -xzf \"" +
           oneLineText(path.string()) + "\" -C <install folder>) and start Corvane again.";
  }
  return "To install it, quit Corvane, unzip it and drag Corvane to /Applications, then start Corvane again.";
}

bool UpdaterService::allowedDownloadScheme(const std::string& url) {
  std::string scheme = url.substr(0, url.find("://"));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return url.find("://") != std::string::npos && (scheme == "https" || scheme == "http");
}

void UpdaterService::streamDownload(const fs::path& target, std::int64_t expectedSize, const std::string& url,
                                    const Listener& listener, const Options& options,
                                    const UpdateDownloadChecks& checks) {
  // Only the web's own schemes: never a connection to whatever else the
  // HTTP library could speak (gopher, file, dict, ...).
  if (hasUserInfo(url)) {
    throw StateError("Download refused: the address names a user and password; it was not contacted");
  }
  if (!allowedDownloadScheme(url)) {
    throw StateError("Download refused: \"" + url + "\" is not an http or https address; it was not contacted");
  }
  listener({UpdatePhase::downloading, 0, expectedSize, "Connecting…", {}});
  const fs::path part = target.string() + ".part";
  DownloadSink sink(part, expectedSize, checks.sha256.has_value(), listener, options);
  HttpRequest request;
  request.url = url;
  request.connectTimeout = options.connectTimeout;
  request.stallTimeout = options.idleTimeout;
  // A backstop for a server that stops sending at all; the sink ends a
  // moving download at the limit with its own words.
  request.timeout = options.downloadTimeout + options.idleTimeout;
  request.bodySink = &sink;
  auto transport = options.transport ? options.transport : defaultHttpTransport();
  try {
    transport->send(request);
    sink.close();
  } catch (...) {
    try {
      sink.close();
    } catch (const std::exception& e) {
      std::cerr << "UpdaterService: closing the part file after a failed download: " << oneLineText(e.what())
                << std::endl;
    }
    removeQuietly(part);
    throw;
  }
  if (sink.status() != 200) {
    removeQuietly(part);
    listener({UpdatePhase::error, 0, 0, {}, "Download failed: HTTP " + std::to_string(sink.status())});
    throw update_flows::FlowEnded{};
  }
  // The stated length: the reply's own, else the manifest's size.
  if (sink.total() > 0 && sink.count() != sink.total()) {
    removeQuietly(part);
    throw IntegrityError("Download incomplete: received " + std::to_string(sink.count()) + " of " +
                         std::to_string(sink.total()) + " bytes");
  }
  // The manifest's size is the release's, whatever length the reply stated:
  // a body of another length is not the file the manifest describes.
  if (expectedSize > 0 && sink.count() != expectedSize) {
    removeQuietly(part);
    throw IntegrityError("Download refused: received " + std::to_string(sink.count()) +
                         " bytes where the update manifest names " + std::to_string(expectedSize));
  }
  if (checks.sha256) {
    const std::string got = sink.digest();
    if (got != *checks.sha256) {
      removeQuietly(part);
      throw IntegrityError("Download refused: its SHA-256 is " + got + " where the update manifest names " +
                           *checks.sha256);
    }
  }
  const int renamed = checks.replaceExisting
                          ? ::rename(part.c_str(), target.c_str())
                          : ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (renamed != 0) {
    const int err = errno;
    removeQuietly(part);
    throw FileSystemError("rename failed", target.string(), err);
  }
  // Without any stated length the message still counts only.
  listener({UpdatePhase::downloading, sink.count(), sink.count(), downloadMessage(sink.count(), sink.total()), {}});
}

void UpdaterService::launchUpdateWithProgress(const UpdateInfo& info, const Listener& listener) {
  launchUpdateWithProgress(info, listener, Options{});
}

void UpdaterService::launchUpdateWithProgress(const UpdateInfo& info, const Listener& listener,
                                              const Options& options) {
  const auto staged = stage(info, listener, options);
  if (!staged) return;
  if (options.backupActive && options.backupActive()) {
    listener({UpdatePhase::error, 0, 0, {}, kBackupStartedText});
    return;
  }
  apply(*staged, listener, options);
}

}  // namespace corvane
