#include "services/restore/zip_archive_builder.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>

#include "services/housekeeping/store_fixture_for_tests.h"

namespace corvane {
namespace {

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ZipArchiveBuilderTest : public testing_support::ScratchFolderTest {};

TEST_F(ZipArchiveBuilderTest, StagedEntriesHoldNeitherMemoryNorOpenFilesUntilClose) {
  const auto zipPath = scratch() / "out" / "a.zip";
  ZipArchiveBuilder builder(zipPath);
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 300; ++i) builder.addFile("d/f" + std::to_string(i), toBytes("entry " + std::to_string(i)));
  // libzip opens a staged file only when it copies it in at close.
  EXPECT_LT(openDescriptors(), before + 5);
  builder.close();

  int error = 0;
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(zip_get_num_entries(archive, 0), 300);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(archive, "d/f7", 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  zip_file_get_external_attributes(archive, st.index, 0, &opsys, &attributes);
  EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
  EXPECT_EQ(attributes >> 16, 0100644u);
  zip_close(archive);
  // Only the archive is left beside it: the staging folder is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(zipPath.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ZipArchiveBuilderTest, AnArchiveNeverClosedLeavesNothingBehind) {
  const auto zipPath = scratch() / "b.zip";
  {
    ZipArchiveBuilder builder(zipPath);
    builder.addFile("x", toBytes("x"));
  }
  EXPECT_FALSE(std::filesystem::exists(zipPath));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch()), std::filesystem::directory_iterator()),
            2);  // programdata and xdg only
}

}  // namespace
}  // namespace corvane
