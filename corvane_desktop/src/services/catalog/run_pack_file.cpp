#include "services/catalog/run_pack_file.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "platform/installation_id.h"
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

// A spool "<prefix><ms>-<pid>@<start>.<holder digits>-<tag>.spool" whose
// writer was of this installation and is gone (another boot's, its process
// ended, or its pid a process's of another start now): a run that died, its
// spool never read again. The digits (installation_id.h's holderDigits) of
// another installation (a temporary folder shared with a container) say
// nothing here: its age decides. Older versions wrote "<pid>@<start>" and
// "<pid>" alone, judged by this machine's processes.
bool spoolOwnerGone(const std::string& name, std::string_view prefix) {
  const std::size_t ownerStart = name.find('-', prefix.size());
  if (ownerStart == std::string::npos) return false;
  const std::size_t ownerEnd = name.find('-', ownerStart + 1);
  if (ownerEnd == std::string::npos) return false;
  const std::string_view owner = std::string_view(name).substr(ownerStart + 1, ownerEnd - ownerStart - 1);
  const std::size_t at = owner.find('@');
  const std::string_view pid = owner.substr(0, at);
  std::string_view start = at == std::string_view::npos ? std::string_view("0") : owner.substr(at + 1);
  std::string_view digits;
  if (const std::size_t dot = start.find('.'); dot != std::string_view::npos) {
    digits = start.substr(dot + 1);
    start = start.substr(0, dot);
    if (!plainNumber(digits, 18) || digits.size() != 18) return false;
  }
  if (!plainNumber(pid, 9) || !plainNumber(start, 19)) return false;
  const std::int64_t pidValue = std::stoll(std::string(pid));
  const std::uint64_t startValue = std::stoull(std::string(start));
  if (!digits.empty()) return judgeHolderDigits(digits, pidValue, startValue) == HolderVerdict::gone;
  return !processStillRuns(pidValue, startValue);
}

}  // namespace

std::filesystem::path runSpoolFile(const std::filesystem::path& folder, std::string_view prefix,
                                   std::int64_t runStartMs, std::optional<std::string> tag) {
  const std::filesystem::path where = folder.empty() ? std::filesystem::temp_directory_path() : folder;
  removeStaleFiles(
      where, [prefix](const std::string& name) { return name.starts_with(prefix) && name.ends_with(".spool"); },
      std::chrono::hours(24), [prefix](const std::string& name) { return spoolOwnerGone(name, prefix); });
  // The process's start, installation and boot beside its pid, so a spool
  // of a run that died is not kept for a day because another process got
  // its pid since, and one of another installation is never taken for one
  // of this machine's processes.
  const std::string owner = [] {
    const std::optional<std::uint64_t> start = processStartTime(::getpid());
    return std::to_string(::getpid()) + (start ? "@" + std::to_string(*start) + "." + holderDigits() : std::string());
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
