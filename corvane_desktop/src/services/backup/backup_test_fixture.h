/*
 * Gives backup tests a private folder and helpers that read or write a whole file at once. A
 * ScratchFolder has to exist before code looks up the two environment variables, because its
 * constructor sets them for the whole process and the latest one made decides their values. The
 * helpers take any path and do not depend on it.
 */
#pragma once
// Test support for the file backup folder: a scratch folder (with
// PROGRAMDATA and XDG_DATA_HOME pointed inside it) and small file helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/bytes.h"

namespace corvane::backup_testing {

namespace fs = std::filesystem;

class ScratchFolder {
 public:
  ScratchFolder() {
    // mkdtemp() replaces the six X characters in place, so tmpl must be writable and afterwards
    // holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "corvane-backup-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(root_ / "programdata");
    fs::create_directories(root_ / "appdata");
    ::setenv("PROGRAMDATA", (root_ / "programdata").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "appdata").c_str(), 1);
  }
  ~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

inline void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

inline void writeBytes(const fs::path& path, const Bytes& content) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

inline Bytes readBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Deterministic bytes that do not compress.
inline Bytes patternBytes(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  // The + 1 gives seed 0 the state 1; from a state of 0 the shifts and xors below would produce
  // nothing but zero bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

}  // namespace corvane::backup_testing
