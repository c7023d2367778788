#include "services/update/updater_service.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "common/errors.h"
#include "services/update/updater_flows.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Writes the body into the part file, counting and throttling progress.
class DownloadSink : public HttpBodySink {
 public:
  DownloadSink(const fs::path& partPath, std::int64_t manifestSize, const UpdaterService::Listener& listener,
               std::chrono::milliseconds interval)
      : partPath_(partPath), manifestSize_(manifestSize), total_(manifestSize), listener_(listener),
        interval_(interval) {}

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
    fs::create_directories(partPath_.parent_path());
    file_.open(partPath_, std::ios::binary | std::ios::trunc);
    if (!file_) throw FileSystemError("open failed", partPath_.string(), errno);
    lastEvent_ = SteadyClock::now();
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    if (status_ != 200) return true;  // a refusal's body is not kept
    file_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file_) throw FileSystemError("write failed", partPath_.string(), errno);
    count_ += static_cast<std::int64_t>(size);
    // More than the manifest names is never the release: stop at once
    // instead of filling the disk with what a server sends.
    if (manifestSize_ > 0 && count_ > manifestSize_) {
      throw IntegrityError("Download refused: the server sent more than the " + std::to_string(manifestSize_) +
                           " bytes the update manifest names");
    }
    const auto now = SteadyClock::now();
    if (now - lastEvent_ >= interval_) {
      listener_({UpdatePhase::downloading, count_, total_, UpdaterService::downloadMessage(count_, total_), {}});
      lastEvent_ = now;
    }
    return true;
  }

  void close() {
    if (!file_.is_open()) return;
    file_.flush();
    const bool ok = static_cast<bool>(file_);
    file_.close();
    if (!ok) throw FileSystemError("write failed", partPath_.string(), errno);
  }

  int status() const { return status_; }
  std::int64_t count() const { return count_; }
  std::int64_t total() const { return total_; }
  std::optional<std::int64_t> statedLength() const { return statedLength_; }

 private:
  fs::path partPath_;
  std::int64_t manifestSize_;  // 0: the manifest names no size
  std::int64_t total_;
  const UpdaterService::Listener& listener_;
  std::chrono::milliseconds interval_;
  std::ofstream file_;
  int status_ = 0;
  std::int64_t count_ = 0;
  std::optional<std::int64_t> statedLength_;
  SteadyClock::time_point lastEvent_;
};

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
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
  return fs::path("/tmp") / "Corvane" / "updates";
}

fs::path UpdaterService::downloadsFolder() {
  const fs::path dir = updateDownloadLocation([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path UpdaterService::downloadOnlyTarget(const UpdateInfo& info) {
  const bool tar = info.installType == InstallType::linuxTarGz;
  return downloadsFolder() /
         ((tar ? "corvane-linux-" : "corvane-macos-") + info.latestVersion + (tar ? ".tar.gz" : ".zip"));
}

std::string UpdaterService::installHint(const UpdateInfo& info, const fs::path& path) {
  if (info.installType == InstallType::linuxTarGz) {
    return "To install it, quit Corvane, extract it over your install folder (tar -xzf \"" + path.string() +
           "\" -C <install folder>) and start Corvane again.";
  }
  return "To install it, quit Corvane, unzip it and drag Corvane to /Applications, then start Corvane again.";
}

void UpdaterService::streamDownload(const fs::path& target, std::int64_t expectedSize, const std::string& url,
                                    const Listener& listener, const Options& options) {
  listener({UpdatePhase::downloading, 0, expectedSize, "Connecting…", {}});
  const fs::path part = target.string() + ".part";
  DownloadSink sink(part, expectedSize, listener, options.progressInterval);
  HttpRequest request;
  request.url = url;
  request.connectTimeout = options.connectTimeout;
  request.stallTimeout = options.idleTimeout;
  request.bodySink = &sink;
  auto transport = options.transport ? options.transport : defaultHttpTransport();
  try {
    transport->send(request);
    sink.close();
  } catch (...) {
    try {
      sink.close();
    } catch (const std::exception&) {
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
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) {
    removeQuietly(part);
    throw FileSystemError("rename failed", target.string(), ec.value());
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
