#pragma once
// Test support for the key folder: a fixture that points the machine-wide and
// the application-support folders at a fresh scratch folder, and small
// Argon2id parameters that keep derivations fast.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "services/keys/kdf_params.h"

namespace corvane::testing_support {

class ScratchDirs {
 public:
  ScratchDirs() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() /
            ("corvane-keys-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(root_);
    setenv("PROGRAMDATA", (root_ / "programdata").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  }
  ~ScratchDirs() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path xdg() const { return root_ / "xdg"; }
  std::filesystem::path programData() const { return root_ / "programdata"; }

 private:
  std::filesystem::path root_;
};

class ScratchTest : public ::testing::Test {
 protected:
  ScratchDirs scratch_;
};

// The smallest costs Argon2id accepts for one lane: fast enough for tests.
inline KdfParams fastKdfParams(Bytes salt) {
  KdfParams p = KdfParams::owasp2024Default(std::move(salt));
  p.memoryKib = 8;
  p.iterations = 1;
  return p;
}

}  // namespace corvane::testing_support
