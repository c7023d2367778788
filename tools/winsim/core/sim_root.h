#pragma once
// The simulated Windows host's state folder ($CORVANE_HOST_ROOT).
//
//   host.json      computer name, SKU, elevation, user, code page, time zone,
//                  clock, volumes, services, registry keys, simulated PATH,
//                  programs (the hand-on chain), free-space overrides
//   knobs.json     faults on cue            journal.jsonl   one line per call
//   drives/<L>/  unc/  bin/  locks/         one state file per family
//
// Every state file has its own lock file locks/<name>.lock. A change holds
// the exclusive flock and replaces the file atomically (temporary file,
// sync, rename); a pure read holds the shared lock. Several stand-in
// processes and the test fixture work on one folder at the same time.

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "winhost/host_fs.h"

namespace winsim {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A failure of the stand-in itself (bad state folder, unreadable state).
class SimError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class LockMode { kShared, kExclusive };

// An flock held on one lock file until destruction.
class FileLock {
 public:
  FileLock(const fs::path& lockFile, LockMode mode);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;

 private:
  int fd_ = -1;
};

class SimRoot {
 public:
  explicit SimRoot(fs::path dir);
  // From CORVANE_HOST_ROOT; raises SimError when unset.
  static SimRoot fromEnvironment();

  const fs::path& dir() const { return dir_; }
  fs::path file(const std::string& relative) const { return dir_ / relative; }
  corvane::HostFs hostFs() const { return corvane::HostFs(dir_); }

  // The lock of a state file or any other named resource (a volume: "volume-C").
  FileLock lock(const std::string& name, LockMode mode) const;

  // A JSON state file under its shared lock; a missing file reads as {}.
  Json read(const std::string& name) const;
  // Reads, changes and atomically replaces a JSON state file under its
  // exclusive lock; returns the document as written.
  Json update(const std::string& name, const std::function<void(Json&)>& change) const;
  void write(const std::string& name, const Json& doc) const;
  // Appends one line under the file's exclusive lock.
  void appendLine(const std::string& name, const std::string& line) const;

  // host.json.
  Json host() const { return read("host.json"); }

 private:
  Json readUnlocked(const std::string& name) const;
  void writeUnlocked(const std::string& name, const Json& doc) const;
  fs::path dir_;
};

// Writes bytes atomically (temporary file beside the target, sync, rename).
void writeFileAtomically(const fs::path& target, const std::string& bytes);
std::string readWholeFile(const fs::path& path);

// Lower-case hexadecimal SHA-256.
std::string sha256Hex(const std::string& bytes);
// SHA-256 of a file, streamed; raises SimError when it cannot be read.
std::string sha256File(const fs::path& path);

}  // namespace winsim
