#pragma once
// FolderStats: the size and file count of a folder that the user adds to a
// file backup set, shown beside each include path in the set editor.
//
// compute() never raises: what it cannot read it leaves out. Regular files
// count, folders and links do not, and links are not followed. A sub-folder
// that cannot be listed is left out and the count goes on with the rest of
// the tree (the totals are then a lower bound, never cut short at the first
// unreadable folder).
//
// Blocking; any thread. Entries are counted as the listing yields them; no
// list of the folder is kept.

#include <cstdint>
#include <string>
#include <utility>

namespace corvane {

class FolderStats {
 public:
  // (total bytes, number of files); (0, 0) for a missing folder.
  static std::pair<std::int64_t, std::int64_t> compute(const std::string& folder);
};

}  // namespace corvane
