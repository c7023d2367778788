#pragma once
// Test helper: points PROGRAMDATA and XDG_DATA_HOME at a fresh scratch folder
// for the life of a test, and removes it afterwards, so nothing a test runs
// writes outside it.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace corvane::testing {

class ScratchEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
    std::filesystem::create_directories(scratch_ / "programdata");
    std::filesystem::create_directories(scratch_ / "appdata");
    ::setenv("PROGRAMDATA", (scratch_ / "programdata").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch_ / "appdata").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
  const std::filesystem::path& scratch() const { return scratch_; }

 private:
  std::filesystem::path scratch_;
};

}  // namespace corvane::testing
