/*
 * Fills a scratch folder with files of set ages and checks which ones removeStaleFiles deletes. No
 * owner test is passed, so for matching names the age alone decides.
 */
#include "platform/stale_files.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(StaleFiles, RemovesOnlyMatchingFilesUntouchedForTheAge) {
  const fs::path folder = fs::temp_directory_path() / ("corvane-stale-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "sub.tmp");
  struct Case {
    const char* name;
    int hoursOld;
    bool removed;
  };
  const Case cases[] = {
      {"a.pack.tmp", 30, true},    // matches, left long ago
      {"b.pack.tmp", 2, false},    // matches, still being written
      {"c.pack", 30, false},       // another name
  };
  const auto now = fs::file_time_type::clock::now();
  for (const Case& c : cases) {
    std::ofstream(folder / c.name) << "x";
    // Has to follow the write, which itself sets the modification time to now.
    fs::last_write_time(folder / c.name, now - std::chrono::hours(c.hoursOld));
  }
  auto isTemp = [](const std::string& name) { return name.size() > 4 && name.ends_with(".tmp"); };
  // Only the 30 hour old a.pack.tmp is past the 24 hour limit with a matching name, hence 1.
  EXPECT_EQ(removeStaleFiles(folder, isTemp, std::chrono::hours(24)), 1);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(folder / "sub.tmp"));  // folders are never removed
  EXPECT_EQ(removeStaleFiles(folder / "missing", isTemp, std::chrono::hours(24)), 0);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace corvane
