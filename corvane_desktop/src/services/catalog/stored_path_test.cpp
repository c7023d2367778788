// The backup's side of the path rule: which scanned paths it refuses, in
// which words, and that every path it accepts is one the restore splits.

#include "services/catalog/stored_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane {
namespace {

TEST(StoredPathTest, UnrestorableReasonNamesTheFirstRuleAPathBreaks) {
  using namespace std::string_literals;
  const struct {
    std::string path;
    std::optional<std::string> reason;
  } cases[] = {
      {"docs/a.txt", std::nullopt},
      {"a-name-longer-than-sixteen-letters/and-another-long-one/file.bin", std::nullopt},
      {"c/d:e.txt", std::nullopt},  // a colon after the first name is no drive
      {"docs/a\\b.txt", "the name \"a\\b.txt\" holds a backslash, which a restore reads as a folder separator"},
      {"docs//a.txt", "the path \"docs//a.txt\" holds an empty, \".\" or \"..\" name"},
      {"docs/./a.txt", "the path \"docs/./a.txt\" holds an empty, \".\" or \"..\" name"},
      {"docs/../a.txt", "the path \"docs/../a.txt\" holds an empty, \".\" or \"..\" name"},
      {"/docs/a.txt", "the path \"/docs/a.txt\" holds an empty, \".\" or \"..\" name"},
      {"docs/", "the path \"docs/\" holds an empty, \".\" or \"..\" name"},
      {"", "the path \"\" holds an empty, \".\" or \"..\" name"},
      {"C:/a.txt", "the name \"C:\" begins like a drive (\"C:\"), which a restore refuses"},
      {"d:stuff/a.txt", "the name \"d:stuff\" begins like a drive (\"d:\"), which a restore refuses"},
      {"docs/a\0b.txt"s, "refusing to restore outside the target folder (NUL character in path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(unrestorableReason(c.path), c.reason);
    if (!c.reason) EXPECT_NO_THROW(storedPathComponents(c.path));
  }
  // The same thread asks again after a refusal: nothing of the last path is kept.
  EXPECT_EQ(unrestorableReason("x/y.txt"), std::nullopt);
  EXPECT_EQ(storedPathComponents("x/y.txt"), (std::vector<std::string>{"x", "y.txt"}));
}

}  // namespace
}  // namespace corvane
