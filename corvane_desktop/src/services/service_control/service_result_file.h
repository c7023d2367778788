#pragma once
// The result of an elevated change, handed back through a file: the
// elevated copy of the executable writes its ServiceResult as JSON
// ({"success", "warning", "message"}) to the file the caller named inside a
// private folder of its own, and the caller reads it once the copy ended.
//
// The writer runs with administrator rights on a path an ordinary user
// named: it only ever creates a new file (O_EXCL, no symbolic link
// followed, mode 0600), so the path cannot make it overwrite anything.
// Any thread; blocking (one small file).
#include <filesystem>
#include <optional>
#include <string>

#include "services/service_control/service_status.h"

namespace corvane {

// Raises FileSystemError when the file exists already or cannot be written.
void writeServiceResultFile(const std::filesystem::path& path, const ServiceResult& result);
// The result in the file; none when it is missing or not a result.
std::optional<ServiceResult> readServiceResultFile(const std::filesystem::path& path);

// A folder only this user may enter (mode 0700) under the temporary folder,
// removed with everything in it when the object goes.
class PrivateTempFolder {
 public:
  PrivateTempFolder();  // raises FileSystemError
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane
