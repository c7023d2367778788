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

// All digits, and few enough for the number they stand for.
bool plainNumber(std::string_view text, std::size_t maxDigits) {
  return !text.empty() && text.size() <= maxDigits && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A spool "<prefix><ms>-<pid>@<start>-<tag>.spool" (older versions wrote
// "<pid>" alone) whose process is gone, or whose pid a process of another
// start has now: a run that died, its spool never read again. The spool
// folder is this machine's own.
bool spoolOwnerGone(const std::string& name, std::string_view prefix) {
  const std::size_t ownerStart = name.find('-', prefix.size());
  if (ownerStart == std::string::npos) return false;
  const std::size_t ownerEnd = name.find('-', ownerStart + 1);
  if (ownerEnd == std::string::npos) return false;
  const std::string_view owner = std::string_view(name).substr(ownerStart + 1, ownerEnd - ownerStart - 1);
  const std::size_t at = owner.find('@');
  const std::string_view pid = owner.substr(0, at);
  const std::string_view start = at == std::string_view::npos ? std::string_view("0") : owner.substr(at + 1);
  if (!plainNumber(pid, 9) || !plainNumber(start, 19)) return false;
  return !processStillRuns(std::stoll(std::string(pid)), std::stoull(std::string(start)));
}

}  // namespace

std::filesystem::path runSpoolFile(const std::filesystem::path& folder, std::string_view prefix,
                                   std::int64_t runStartMs, std::optional<std::string> tag) {
  const std::filesystem::path where = folder.empty() ? std::filesystem::temp_directory_path() : folder;
  removeStaleFiles(
      where, [prefix](const std::string& name) { return name.starts_with(prefix) && name.ends_with(".spool"); },
      std::chrono::hours(24), [prefix](const std::string& name) { return spoolOwnerGone(name, prefix); });
  // The process's start beside its pid, so a spool of a run that died is
  // not kept for a day because another process got its pid since.
  static const std::string owner = [] {
    const std::optional<std::uint64_t> start = processStartTime(::getpid());
    return std::to_string(::getpid()) + (start ? "@" + std::to_string(*start) : std::string());
  }();
  return where / (std::string(prefix) + std::to_string(runStartMs) + "-" + owner + "-" +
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
