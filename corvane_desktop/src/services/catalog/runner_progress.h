#pragma once
// RunnerProgress: what a backup runner reports while it works. Every runner
// uses it; the application state turns it into progress bars and job rows.
// Plain immutable value (build it with designated initializers, giving every
// field); any thread.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct RunnerProgress {
  // Short phase word; the file runner uses "scanning", "uploading", "finalizing".
  std::string phase;
  std::int64_t filesProcessed = 0;  // items finished so far
  std::int64_t totalFiles = 0;      // items known so far
  // Bytes of the finished items; the file runner counts an item finished
  // once the destination holds its content (a file whose chunk waits in the
  // pack counts as the pack is stored), so the percentage never runs ahead
  // of the upload.
  std::int64_t bytesProcessed = 0;
  std::int64_t totalBytes = 0;      // bytes of all known items
  std::int64_t bytesUploaded = 0;   // stored bytes the destination took so far
  std::int64_t elapsedMs = 0;       // since the run started
  std::int64_t speed = 0;           // bytes per second; 0 when not computed
  std::int64_t etaMs = 0;           // estimated time left; 0 when not computed
  // The item being worked on, or a caption ("Scanning files...", "Writing
  // manifest…") while scanning before any item is known and while finalizing.
  std::optional<std::string> currentFile;

  // bytesProcessed / totalBytes as consumers show it; 0 when totalBytes < 1.
  double fraction() const {
    return totalBytes < 1 ? 0.0 : static_cast<double>(bytesProcessed) / static_cast<double>(totalBytes);
  }
};

// The percentage a run shows while it is live: clamped to 0..99, since the
// run is not done when its last byte is stored (the index, the manifest and
// the clean-up follow); 100 belongs to its end.
inline double livePercent(double percent) { return std::clamp(percent, 0.0, 99.0); }

}  // namespace corvane
