/*
 * Creates the self-tests' temporary folders and sweeps out those whose owner is gone. The two
 * halves meet in the folder name: the maker ends it with an owner tag, the sweeper cuts the tag
 * off and asks temporaryOwnerGone. A folder that cannot be removed is reported and the sweep goes
 * on.
 */
#include "cli/selftest_temp_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>

#include "common/errors.h"
#include "common/visible_text.h"
#include "platform/temporary_owner.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "cv_selftest_";

}  // namespace

fs::path makeSelftestFolder(const std::string& kind) {
  static std::atomic<std::uint64_t> serial{0};
  // The counter separates two calls that fall into the same clock tick.
  const std::uint64_t unique =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) + ++serial;
  const fs::path folder = fs::temp_directory_path() / (kPrefix + kind + "_" + temporaryOwnerTag(unique));
  // mkdir fails on an existing name, so a folder made by someone else is not adopted, and the mode
  // applies from the start.
  if (::mkdir(folder.c_str(), 0700) != 0) throw FileSystemError("mkdir", folder.string(), errno);
  return folder;
}

int removeDeadSelftestFolders(std::ostream& diag) {
  int removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::temp_directory_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // "<kind>_<tag>": the tag follows the last underscore.
    const std::size_t cut = name.rfind('_');
    // "cv_selftest_abc" has its last underscore at 11, inside the 12-character prefix, so it holds
    // no tag and stays.
    if (cut == std::string::npos || cut < std::string(kPrefix).size()) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is passed over, as are other users' folders.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (!temporaryOwnerGone(std::string_view(name).substr(cut + 1))) continue;
    // Kept apart from ec, which would end the loop.
    std::error_code removeEc;
    fs::remove_all(it->path(), removeEc);
    if (removeEc) {
      diag << "Selftest: could not remove " << oneLineText(it->path().string())
           << " of a self-test that ended: " << removeEc.message() << '\n';
      continue;
    }
    diag << "Selftest: removed " << oneLineText(it->path().string()) << ", left by a self-test that was stopped\n";
    ++removed;
  }
  if (ec)
    diag << "Selftest: listing " << oneLineText(fs::temp_directory_path().string()) << " failed: " << ec.message()
         << '\n';
  return removed;
}

}  // namespace corvane
