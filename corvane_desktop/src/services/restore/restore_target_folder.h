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
// A restore of many files prepares each folder once (prepareFolder): it is
// created, its leftovers removed, and its descriptor kept open (while the
// process's descriptor budget allows), so that writing a file into it opens
// no folder. A file whose content is whole in memory and already checked is
// created under its final name exclusively (O_EXCL, no link followed) and
// written at once; only when that name is taken (an earlier file, a planted
// link) does it go through a temporary and a rename. A failed write removes
// the file it created. Content that arrives in pieces, unconfirmed until its
// end, always goes through a temporary.
//
// Raises FileSystemError (or StateError for a refused path) per call; the
// caller records it per file. Thread-safe: prepareFolder() before any
// write into a prepared folder; writes share only descriptors. Cost per
// file in a prepared folder: one create, one write, one close (a temporary
// adds a rename; a folder without a kept descriptor one open per path
// component).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "services/catalog/stored_path.h"
#include "services/restore/chunk_stream.h"

namespace corvane {

// The widest rights a restored file gets, whatever its manifest recorded.
inline constexpr std::uint32_t kRestoredFileModeCap = 0644;

// The rights a restored file is created with: the cap, narrowed to the
// permission bits its manifest entry recorded when it recorded them (a 0600
// file comes back 0600, a 0755 one 0644). Set-uid, set-gid and sticky are
// never put back. The process's umask may narrow the result further. A
// mode without the owner's write bit still lets the restore write the file:
// it is created with these rights and written through the descriptor that
// created it.
std::uint32_t restoredFileMode(std::optional<std::uint32_t> recorded);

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
  // For a process about to end at once (a second Ctrl+C): from then on no
  // restore of this process makes a temporary, and the partial files this
  // process left anywhere below `root` (links not followed) are removed.
  // Returns how many. Never raises; any thread.
  static int removeOwnPartials(const std::filesystem::path& root);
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

  // Numbers a folder below the root (components; empty: the root) for the
  // writes below; nothing is created or opened yet: a write into a folder
  // not prepared opens it for itself.
  std::size_t addFolder(std::vector<std::string> components);
  // Makes an added folder ready for files: created when missing, its
  // leftovers removed (as removeLeftovers; a failure there is logged, not
  // raised) and its descriptor kept; returns how many leftovers went.
  // Raises as ensureFolder. Neither call runs concurrently with any other
  // call.
  int prepareFolder(std::size_t folder);
  // writeFile() into a prepared folder; `name` is the file's last component,
  // `mode` the rights it is created with (restoredFileMode()).
  void writeFileIn(std::size_t folder, const std::string& name, ByteSpan data, std::uint32_t mode) const;
  // writeFileStreamed() into a prepared folder, with the rights `mode`.
  bool writeFileStreamedIn(std::size_t folder, const std::string& name, std::uint32_t mode,
                           const std::function<bool(ByteSink&)>& fill) const;

 private:
  struct PreparedFolder {
    std::vector<std::string> components;
    int fd = -1;  // kept open, or -1: opened for each write
  };
  class FolderFd;
  // Writes the file through a temporary in the open folder `folderFd`.
  bool writeThroughTemporary(int folderFd, const std::string& name, const std::string& path,
                             const std::function<bool(ByteSink&)>& fill, std::uint32_t mode) const;
  std::string pathOf(const std::vector<std::string>& folder, const std::string& name) const;

  // An open descriptor of the folder the components (all but the last when
  // `parentOnly`) lead to, opened without following links.
  int openFolder(const std::vector<std::string>& components, std::size_t count, bool create) const;

  std::filesystem::path root_;
  int rootFd_ = -1;
  std::vector<PreparedFolder> prepared_;
  std::size_t keptFds_ = 0;
  std::size_t fdBudget_ = 0;
};

}  // namespace corvane
