/*
 * Gives each test a uniquely named folder that lives as long as its ScratchDir, and a helper that
 * fills it with files.
 */
#pragma once
// A scratch folder for the host seam's tests, removed at the end.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::host_test {

class ScratchDir {
 public:
  ScratchDir() {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/cv-host-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeText(const std::filesystem::path& p, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written before the
  // mode changes.
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

}  // namespace corvane::host_test
