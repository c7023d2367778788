#include "services/catalog/run_pack_file.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "platform/process_liveness.h"
#include "platform/stale_files.h"
#include "services/storage/backup_backend.h"

namespace corvane {

namespace {

// Tells apart the spool files of runs that start in the same millisecond.
std::uint64_t spoolSerial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

// A spool "<prefix><ms>-<pid>-<tag>.spool" whose process is gone: a run that
// died, its spool never read again. The spool folder is this machine's own.
bool spoolOwnerGone(const std::string& name, std::string_view prefix) {
  const std::size_t pidStart = name.find('-', prefix.size());
  if (pidStart == std::string::npos) return false;
  const std::size_t pidEnd = name.find('-', pidStart + 1);
  if (pidEnd == std::string::npos || pidEnd == pidStart + 1 || pidEnd - pidStart > 10) return false;
  const std::string pid = name.substr(pidStart + 1, pidEnd - pidStart - 1);
  if (pid.find_first_not_of("0123456789") != std::string::npos) return false;
  return !processIsAlive(std::stoll(pid));
}

}  // namespace

std::filesystem::path runSpoolFile(const std::filesystem::path& folder, std::string_view prefix,
                                   std::int64_t runStartMs, std::optional<std::string> tag) {
  const std::filesystem::path where = folder.empty() ? std::filesystem::temp_directory_path() : folder;
  removeStaleFiles(
      where, [prefix](const std::string& name) { return name.starts_with(prefix) && name.ends_with(".spool"); },
      std::chrono::hours(24), [prefix](const std::string& name) { return spoolOwnerGone(name, prefix); });
  return where / (std::string(prefix) + std::to_string(runStartMs) + "-" + std::to_string(::getpid()) + "-" +
                  tag.value_or(std::to_string(spoolSerial())) + ".spool");
}

PackWriterIsolateOptions withRunPackFile(PackWriterIsolateOptions options, BackupBackend& backend,
                                         const std::string& packKey, std::int64_t runStartMs,
                                         std::string_view prefix, std::optional<std::string> tag) {
  if (!options.writer.packFile.empty()) return options;
  if (std::optional<std::filesystem::path> staged = backend.stagingPathFor(packKey)) {
    options.writer.packFile = *staged;
  } else {
    options.writer.packFile = runSpoolFile(options.writer.spoolFolder, prefix, runStartMs, std::move(tag));
  }
  return options;
}

}  // namespace corvane
