#pragma once
// walkFolderTree: the recursive listing behind the folder scan and the folder
// statistics. It visits every regular file below a root, depth first in the
// order the operating system lists each folder, without following links: a
// link to a file is not visited and a link to a folder is not entered; other
// entries (devices, sockets, pipes) are passed over.
//
// A folder that cannot be listed is reported through onFolderError and left
// out, and the walk goes on with the rest of the tree: one unreadable
// sub-folder never silently ends a walk. A file whose status cannot be read is
// passed over.
//
// Blocking. The folders are listed (and their files' status read) on up to
// eight threads of the walk's own, sub-folders as they are found; every
// callback but injectListFailure runs on the calling thread, in the order
// above, exactly as a walk on one thread would make them. injectListFailure
// runs on the listing threads. Keeps nothing between calls. Cost: one
// directory read per folder and one lstat per file; memory for the listings
// not yet handed to the callbacks (at worst the whole tree's names).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

struct FolderWalkFile {
  const std::string& path;  // the root's text, "/" and the rest of the path
  std::string_view name;    // the last component of path
  std::int64_t size;
  std::int64_t modifiedAtMs;  // last modification, ms since the epoch, rounded down
  std::uint32_t mode;         // permission bits (st_mode & 07777)
};

struct FolderWalkCallbacks {
  std::function<void(const FolderWalkFile&)> onFile;
  // The folder (root included) that could not be listed, and why.
  std::function<void(const std::string& folder, const std::string& message)> onFolderError;
  // Test seam: an errno value makes the walk treat that folder as unreadable
  // before it opens it (tests run as root, where permissions deny nothing).
  std::function<int(const std::string& folder)> injectListFailure;
};

// Walks `root` (a folder; trailing separators are ignored). Returns false when
// the root itself could not be listed (onFolderError was called for it).
bool walkFolderTree(const std::string& root, const FolderWalkCallbacks& callbacks);

// `root` without trailing "/" (but "/" stays "/").
std::string trimTrailingSeparators(std::string root);

}  // namespace corvane
