#pragma once
// RestoreTargetFolder writes restored files below one chosen folder and
// nowhere else. Paths come from manifests, which the restore does not trust:
//  - storedPathComponents() (stored_path.h, the rule backups check too)
//    splits a stored relative path at "\" and "/" and refuses an absolute
//    path, a drive ("C:..."), a ".." component, an empty path or a NUL
//    character, with a message that names the reason;
//  - every folder below the target is opened component by component with
//    O_NOFOLLOW, so a link planted in the target (to a folder elsewhere)
//    is refused instead of followed;
//  - a file is written to a fresh temporary name in its folder
//    (".corvane-restore-<owner tag>", short whatever the file's name) and
//    renamed over its final name, so a link or a hard link planted at that
//    name is replaced, never written through, and a failed write leaves no
//    torn file; the partials of a restore that died are removed by the next
//    restore into the same folders (removeLeftovers).
//
// Raises FileSystemError (or StateError for a refused path) per call; the
// caller records it per file. Thread-safe: calls share only the target
// folder's descriptor. Cost per file: one open per path component, one
// write (or one per piece when streamed), one rename.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "services/catalog/stored_path.h"
#include "services/restore/chunk_stream.h"

namespace corvane {


class RestoreTargetFolder {
 public:
  // Creates the folder with its parents when missing and opens it. Raises
  // FileSystemError when it cannot. The chosen folder itself may be a link.
  explicit RestoreTargetFolder(const std::filesystem::path& root);
  ~RestoreTargetFolder();
  RestoreTargetFolder(const RestoreTargetFolder&) = delete;
  RestoreTargetFolder& operator=(const RestoreTargetFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Creates the folders (components below the root) that do not exist.
  void ensureFolder(const std::vector<std::string>& folders) const;
  // Removes the partial files that restores which died left in the folder
  // (components below the root; empty: the root): those of a process of
  // this machine that is gone at once, any other after a day. Returns how
  // many; raises as ensureFolder when the folder cannot be opened.
  int removeLeftovers(const std::vector<std::string>& folder) const;
  // Writes the file at the components below the root (the last one is the
  // file's name), creating or replacing it; its folders must exist.
  void writeFile(const std::vector<std::string>& components, ByteSpan data) const;
  // The same with contents that arrive in pieces: `fill` writes them to the
  // sink it is given, into the temporary file. The file takes its name only
  // when `fill` returns true; when it returns false or raises, the
  // temporary is removed (and what `fill` raised passes on), so content not
  // yet confirmed never appears under the file's name. Returns what `fill`
  // returned.
  bool writeFileStreamed(const std::vector<std::string>& components,
                         const std::function<bool(ByteSink&)>& fill) const;

 private:
  // An open descriptor of the folder the components (all but the last when
  // `parentOnly`) lead to, opened without following links.
  int openFolder(const std::vector<std::string>& components, std::size_t count, bool create) const;

  std::filesystem::path root_;
  int rootFd_ = -1;
};

}  // namespace corvane
