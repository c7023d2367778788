/*
 * Adds up sizes and counts of the regular files that walkFolderTree hands to onFile; with no
 * onFolderError set, unreadable sub-folders drop out silently.
 */
#include "services/backup/folder_stats.h"

#include <sys/stat.h>

#include <exception>
#include <iostream>

#include "common/visible_text.h"
#include "services/backup/folder_walk.h"

namespace corvane {

std::pair<std::int64_t, std::int64_t> FolderStats::compute(const std::string& folder) {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {0, 0};
  try {
    FolderWalkCallbacks callbacks;
    // Runs on the calling thread, so the two totals need no lock; after an exception they keep
    // what was counted.
    callbacks.onFile = [&](const FolderWalkFile& file) {
      bytes += file.size;
      ++files;
    };
    walkFolderTree(folder, callbacks);
  } catch (const std::exception& e) {
    std::cerr << "FolderStats: listing " << oneLineText(folder) << " failed: " << oneLineText(e.what()) << "\n";
  }
  return {bytes, files};
}

}  // namespace corvane
