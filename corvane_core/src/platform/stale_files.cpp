/*
 * Walks one folder and deletes the regular files that pass the name test and then either the owner
 * test or the age test. An error on one file skips that file only, while a failed listing ends the
 * walk.
 */
#include "platform/stale_files.h"

#include <iostream>

namespace corvane {

namespace fs = std::filesystem;

int removeStaleFiles(const fs::path& folder, const std::function<bool(const std::string&)>& nameMatches,
                     std::chrono::hours age, const std::function<bool(const std::string&)>& ownerGone) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;  // no folder: nothing left behind
  const auto cutoff = fs::file_time_type::clock::now() - age;
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!nameMatches(name)) continue;
    std::error_code statError;
    if (!it->is_regular_file(statError) || statError) continue;
    // A gone owner skips the age test. Otherwise, with an age of 24 hours, a file modified 2 hours
    // ago stays.
    if (!ownerGone || !ownerGone(name)) {
      const auto modified = it->last_write_time(statError);
      if (statError || modified > cutoff) continue;
    }
    // False without an error means the file had already vanished: neither counted nor logged.
    if (fs::remove(it->path(), statError)) {
      ++removed;
      std::clog << "StaleFiles: removed " << it->path().string() << ", left by an interrupted write" << std::endl;
    } else if (statError) {
      std::clog << "StaleFiles: could not remove " << it->path().string() << ": " << statError.message() << std::endl;
    }
  }
  if (ec) std::clog << "StaleFiles: listing " << folder.string() << " failed: " << ec.message() << std::endl;
  return removed;
}

}  // namespace corvane
