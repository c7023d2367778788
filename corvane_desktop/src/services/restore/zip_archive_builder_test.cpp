/*
 * Runs the builder against real files in a scratch folder and reads the results back through
 * libzip. The tests cover descriptor use and attributes, staging on several threads with contents
 * of different kinds, and cleanup when close() is not called. Each looks at the folder or archive
 * after the builder has finished with it, since the target file appears at close().
 */
#include "services/restore/zip_archive_builder.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <thread>

#include "services/housekeeping/store_test_fixture.h"
#include "services/restore/restore_test_fixture.h"

namespace corvane {
namespace {

// Linux-specific. The iterator's own descriptor may be counted too, but equally in both calls, so
// comparing two results stays valid.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ZipArchiveBuilderTest : public testing_support::ScratchFolderTest {};

TEST_F(ZipArchiveBuilderTest, StagedEntriesHoldNeitherMemoryNorOpenFilesUntilClose) {
  // "out" does not exist yet, so the constructor has to create it; it also keeps the final count
  // of files free of the fixture's own folders.
  const auto zipPath = scratch() / "out" / "a.zip";
  ZipArchiveBuilder builder(zipPath);
  const std::size_t before = openDescriptors();
  // One descriptor held per entry would raise the count by 300, far beyond the margin of 5 below.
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
  // The upper half carries the Unix mode: regular file (0100000) plus add()'s default 0644.
  EXPECT_EQ(attributes >> 16, 0100644u);
  zip_close(archive);
  // Only the archive is left beside it: the staging folder is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(zipPath.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ZipArchiveBuilderTest, EntriesStagedOnSeveralThreadsReadBackWithTheirChecksums) {
  // Contents that compress, that do not, that are empty, and one written in
  // pieces across deflate's internal buffers.
  std::vector<Bytes> contents = {{}, toBytes("a"), Bytes(3 * 1024 * 1024, 'z'),
                                 testing_support::patternBytes(300 * 1024, 4)};
  for (int i = 0; i < 40; ++i) contents.push_back(toBytes("small entry " + std::to_string(i)));
  const auto zipPath = scratch() / "c.zip";
  ZipArchiveBuilder builder(zipPath);
  // Sized up front, so the threads write to distinct elements without a lock and nothing is
  // reallocated under them.
  std::vector<std::optional<ZipArchiveBuilder::StagedEntry>> staged(contents.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes t, t + 4, t + 8 and so on; with 44 contents that is 11 each, and thread 1
      // ends at 41.
      for (std::size_t i = static_cast<std::size_t>(t); i < contents.size(); i += 4) {
        staged[i] = builder.stage([&](ByteSink& sink) {
          ByteSpan rest(contents[i]);
          while (!rest.empty()) {
            // The 307200 pattern bytes arrive as four pieces of 70000 and one of 27200. Empty
            // contents skip the loop, so that entry is made by finishing the stream alone.
            const std::size_t n = std::min<std::size_t>(rest.size(), 70000);
            sink.write(rest.first(n));
            rest = rest.subspan(n);
          }
          return true;
        });
      }
    });
  }
  // add() must stay on one thread, so the staging threads are joined before the entries are added
  // in order below.
  for (auto& t : threads) t.join();
  // A fill that reports nothing, or raises, stages nothing.
  EXPECT_FALSE(builder.stage([](ByteSink&) { return false; }).has_value());
  EXPECT_THROW(builder.stage([](ByteSink&) -> bool { throw StateError("no"); }), StateError);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    ASSERT_TRUE(staged[i].has_value());
    EXPECT_EQ(staged[i]->size, static_cast<std::int64_t>(contents[i].size()));
    builder.add("e" + std::to_string(i), *staged[i]);
  }
  builder.close();

  // Reading back checks each entry's CRC-32 against its bytes.
  auto entries = testing_support::readZip(zipPath);
  ASSERT_EQ(entries.size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_TRUE(entries["e" + std::to_string(i)] == contents[i]) << i;
  int error = 0;
  // ZIP_CHECKCONS has libzip compare the central directory with the local headers, a stricter test
  // than a plain open.
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << error;
  zip_stat_t st;
  // "e2" is the 3 MiB run of 'z'; a hundredth of its 3145728 bytes is 31457.
  ASSERT_EQ(zip_stat(archive, "e2", 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_LT(st.comp_size, st.size / 100);  // the repeated byte did compress
  zip_close(archive);
}

TEST_F(ZipArchiveBuilderTest, AnArchiveNeverClosedLeavesNothingBehind) {
  const auto zipPath = scratch() / "b.zip";
  {
    // The inner scope runs the destructor before the checks, with an entry staged and added but
    // close() not called.
    ZipArchiveBuilder builder(zipPath);
    builder.addFile("x", toBytes("x"));
  }
  EXPECT_FALSE(std::filesystem::exists(zipPath));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch()), std::filesystem::directory_iterator()),
            2);  // programdata and xdg only
}

}  // namespace
}  // namespace corvane
