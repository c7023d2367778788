#pragma once
// FileReport and FileStatus: the outcome of one item of a backup run, as
// every runner (files, Hyper-V, SQL Server, bare-metal, System State) reports
// it inside its RunnerResult. Plain immutable values; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "models/iso_time.h"
#include "models/json_reading.h"

namespace corvane {

// In index order. No runner sets `moved` or `skipped`; they exist so that
// reports always carry all seven counts.
enum class FileStatus { newFile, modified, unchanged, deleted, moved, skipped, failed };

inline constexpr std::array<FileStatus, 7> kFileStatuses = {
    FileStatus::newFile, FileStatus::modified, FileStatus::unchanged, FileStatus::deleted,
    FileStatus::moved,   FileStatus::skipped,  FileStatus::failed};

// "new", "modified", "unchanged", "deleted", "moved", "skipped", "failed".
const char* fileStatusReportText(FileStatus status);
// The value's own name: "FileStatus.newFile", ...
std::string fileStatusName(FileStatus status);
inline int fileStatusIndex(FileStatus status) { return static_cast<int>(status); }

struct FileReport {
  // The item's name as reported (the file runner: relative to its include root).
  std::string path;
  std::int64_t size = 0;
  // Last modification time of the item (a local time as runners make it).
  IsoTime modifiedAt;
  // Chunk id of the content; absent for deleted and failed items.
  std::optional<std::string> hash;
  FileStatus status = FileStatus::newFile;
  // Why a failed item failed, in words the user can act on ("VM "db" was not
  // found on this host", the server's message for a database); absent for
  // other items and where a runner knows no more than the run log says. Not
  // part of the report JSON: stored manifests and reports keep their form.
  std::optional<std::string> error = std::nullopt;

  // {"path", "size", "status" (report text), "modified_at" (ISO-8601: local
  // without zone, or UTC with "Z"), "hash" (null when absent)}, in this order.
  // Backup reports and the Hyper-V manifest use this form.
  Json toReportJson() const;
};

}  // namespace corvane
