#pragma once
// A staging folder that only this process's user can reach:
// "<volume>\Corvane\<kind>\<leaf>". The tree staged there is read by the
// backup or handed to wbadmin, which runs as SYSTEM: a folder that inherits
// the volume root's permissions (any user may create and modify below C:\)
// would let another user read staged registry hives or swap a rebuilt tree
// before it is restored. So every folder of the path is made private when
// this run creates it, an existing "Corvane" or "<kind>" folder must be a
// real folder (not a link) owned by this user or the administrator account,
// and is made private again; the leaf must not exist yet.
//
// remove() deletes the leaf with everything below it and then only those
// parent folders this object created, and only while they are empty: a run
// removes what it made and nothing else.
//
// Works on paths the drive map already resolved. One thread; the object
// serves one run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class PrivateStaging {
 public:
  // Creates `volumeRoot`/`parents`.../`leaf`. Raises StateError
  // "Refusing to stage in <display>: <reason>" when a parent is a link, not
  // a folder, or owned by another user, or when the leaf exists already;
  // FileSystemError when a folder cannot be created. `displayRoot` is the
  // volume as messages name it ("E:\").
  static PrivateStaging create(const std::filesystem::path& volumeRoot, const std::string& displayRoot,
                               const std::vector<std::string>& parents, const std::string& leaf);

  PrivateStaging(PrivateStaging&&) = default;
  PrivateStaging& operator=(PrivateStaging&&) = default;

  const std::filesystem::path& path() const { return path_; }
  // The staging folder as a Windows path ("E:\Corvane\bmr\set-1-1700000000000").
  const std::string& displayPath() const { return displayPath_; }

  // Removes the leaf recursively (links below it are removed, never
  // followed), then the parents this object created, deepest first, when
  // empty. Returns the error's text, or nothing on success. Idempotent.
  std::optional<std::string> remove();

 private:
  PrivateStaging() = default;
  std::filesystem::path path_;
  std::string displayPath_;
  std::vector<std::filesystem::path> createdParents_;  // outermost first
  bool removed_ = false;
};

// True when `path` exists as a folder entry or a link (without following it).
bool entryExists(const std::filesystem::path& path);

}  // namespace corvane
