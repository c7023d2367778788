#pragma once
// The private folder a SQL Server backup run has its .bak files written to.
//
// A .bak is a plaintext copy of a database, so it is never put in a shared
// temporary folder under a predictable name (where SQL Server's service
// account often cannot write anyway, and others could read or plant it).
// Each run makes a fresh folder "run-<pid>-<process start>-<holder digits>-<random>"
// (installation_id.h's holderDigits: its installation and boot) under
// <machine folder>/Corvane/sql-staging with mkdir (which fails if the name
// exists) and mode 0700; on Windows it is granted to the instance's service
// SID. Folders left by runs of this installation whose process is gone (or
// of another boot, or whose pid a process of another start has now; older
// "run-<pid>-<start>-<random>" and "run-<pid>-<random>" folders are judged
// by their pid and start, or pid alone), or older than a day, are swept when
// the next run starts. The folder and what is in it are removed
// when the value is dropped, and by removeEveryLive when the process must end
// at once. Owned by one run; not thread-safe (removeEveryLive is).

#include <filesystem>
#include <string>

#include "runtime/run_log.h"

namespace corvane {

class SqlStagingFolder {
 public:
  // Raises FileSystemError when the folder cannot be made.
  static SqlStagingFolder create(const std::filesystem::path& root, RunLogger& log);

  SqlStagingFolder(SqlStagingFolder&& other) noexcept;
  SqlStagingFolder& operator=(SqlStagingFolder&&) = delete;
  ~SqlStagingFolder();

  const std::filesystem::path& path() const { return path_; }
  // "cv-sql-<setId>-<safe name>-<ms>.bak" inside the folder, with a counter
  // added when that name is taken.
  std::filesystem::path newBakPath(const std::string& setId, const std::string& databaseName);

  // Removes every staging folder of this process not removed yet, with the
  // .bak files in it: the last step of a process that must end at once (a
  // second Ctrl+C), so no database copy in clear outlives it. Waits for a
  // removal another thread has begun. Any thread; never raises.
  static void removeEveryLive() noexcept;

  // The default root: <machine folder>/Corvane/sql-staging.
  static std::filesystem::path defaultRoot();

 private:
  SqlStagingFolder(std::filesystem::path path, RunLogger* log) : path_(std::move(path)), log_(log) {}
  std::filesystem::path path_;
  RunLogger* log_ = nullptr;
};

}  // namespace corvane
