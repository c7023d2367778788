/*
 * Pins the shared path rule and the file name sanitizer with literal inputs. The path cases pair
 * real-looking tree names that must pass with paths that each break the rule, so loosening or
 * tightening it shows up as a named path.
 */
#include "services/wsb/image_tree_paths.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The one rule of the backup and both restores.
TEST(ImageTreePathsTest, SharedPathRule) {
  struct Case {
    std::string path;
    bool ok;
  };
  // "a..b" is refused although it climbs nowhere, because two dots fail wherever they stand. The
  // "\xff" case ends its literal right after the escape, since a following hex digit would be read
  // as part of it.
  const std::vector<Case> cases = {
      {"WindowsImageBackup/SRV01/Backup 2024-01-15 083012/{3f2a-11}.vhdx", true},
      {"WindowsImageBackup/SRV01/Logs/Backup (2024-01-15 083012).log", true},
      {"WindowsImageBackup/SRV01/Backup 2024-01-15 083012/{g}_Writer{w}.xml", true},
      {"WindowsImageBackup/SERVEUR-ÉTÉ/MediaId", true},     // a computer name beyond ASCII
      {"WindowsImageBackup/サーバー/MediaId", true},
      {"WindowsImageBackup/SRV01/MediaId\xff", false},      // not UTF-8
      {"", false},
      {"../WindowsImageBackup/x", false},
      {"WindowsImageBackup/../../etc/passwd", false},
      {"WindowsImageBackup/a..b", false},
      {"/WindowsImageBackup/x", false},
      {"C:/WindowsImageBackup/x", false},
      {"WindowsImageBackup\\SRV01\\x", false},
      {"WindowsImageBackup//x", false},
      {"WindowsImageBackup/./x", false},
      {"WindowsImageBackup/x/", false},
      {"WindowsImageBackup/a+b", false},
      {"WindowsImageBackup/a\"b", false},
      {"WindowsImageBackup/a\nb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRestorableTreePath(c.path), c.ok) << c.path;
}

TEST(ImageTreePathsTest, SanitizeForFilename) {
  EXPECT_EQ(sanitizeForFilename("set 1.a/b"), "set_1_a_b");
  EXPECT_EQ(sanitizeForFilename("Ok_-9"), "Ok_-9");
  // Two underscores, because this character takes two bytes in UTF-8.
  EXPECT_EQ(sanitizeForFilename("é"), "__");
}

}  // namespace
}  // namespace corvane
