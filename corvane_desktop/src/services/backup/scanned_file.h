#pragma once
// ScannedFile: one regular file a folder scan found. The scan hands its list
// to the backup run, which keeps it (and reads its texts through views) to
// the end of the run: one record per file of the backed-up tree.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct ScannedFile {
  std::string path;          // full path as the walk produced it
  std::string relativePath;  // begins with the root folder's name (its label, in a run)
  std::int64_t size = 0;
  std::int64_t modifiedAtMs = 0;  // ms since the epoch, rounded down
  // Permission bits (st_mode & 07777) as the scan found them, recorded in
  // the manifest so that a restore puts back no wider rights; absent when
  // the scan's report did not carry them.
  std::optional<std::uint32_t> mode = std::nullopt;
};

}  // namespace corvane
