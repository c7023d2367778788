// Every reader of a file's content returns one state the file really had:
// a file rewritten in place while it is read (same size, new times) is read
// again, and one that changes during every reading is refused with
// FileChangedWhileRead instead of coming back part old and part new.
#include "services/backup/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "hashing/content_hasher.h"
#include "services/backup/backup_test_fixture.h"
#include "services/backup/file_body_writer.h"
#include "services/backup/file_content_reader.h"

namespace corvane {
namespace {

using namespace backup_testing;

constexpr std::size_t kPiece = 256 * 1024;  // twelve pieces to a file

// Rewrites `path` in place with `content` and gives it a modification time
// of its own, so the change shows whatever the clock's granularity.
void rewriteInPlace(const fs::path& path, const Bytes& content, int stamp) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  const timespec times[2] = {{1000 + stamp, 0}, {1000 + stamp, 0}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// A reader under test: the chunk id of what it read (or stored), calling
// `betweenPieces` between the pieces of its reading.
using Reader = std::function<std::string(const fs::path&, const std::function<void()>&)>;

TEST(FileVersionTest, ReadersNeverReturnATornReading) {
  ScratchFolder scratch;
  const std::size_t size = kReadPieceSize * 3;
  const Bytes before = patternBytes(size, 1);
  const Bytes after = patternBytes(size, 2);
  const fs::path file = scratch.root() / "f.bin";
  const fs::path pack = scratch.root() / "pack";

  const std::vector<std::pair<std::string, Reader>> readers = {
      {"readAndHashFile",
       [](const fs::path& p, const std::function<void()>& between) {
         return readAndHashFile(p.string(), kWholeReadLimit + 1, between).hashHex;
       }},
      {"hashFileInPieces",
       [](const fs::path& p, const std::function<void()>& between) { return hashFileInPieces(p.string(), between); }},
      {"pipeBodyIntoPack",
       [&](const fs::path& p, const std::function<void()>& between) {
         writeBytes(pack, Bytes(size, 0));
         const PipedBody body = pipeBodyIntoPack(p.string(), static_cast<std::int64_t>(size), std::nullopt,
                                                 PackFileTarget{pack.string(), 0}, between, kPiece);
         EXPECT_TRUE(body.fits);
         // The slot holds exactly what the id names.
         EXPECT_EQ(hashChunk(readBytes(pack)), body.hashHex);
         return body.hashHex;
       }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    // Rewritten once, during the first reading: read again, whole and new.
    writeBytes(file, before);
    int rewrites = 0;
    EXPECT_EQ(read(file,
                   [&] {
                     if (rewrites > 0) return;
                     rewrites = 1;
                     rewriteInPlace(file, after, rewrites);
                   }),
              hashChunk(after));
    // Rewritten during every reading: refused, never stored torn.
    writeBytes(file, before);
    rewrites = 0;
    try {
      read(file, [&] {
        const Bytes& next = rewrites % 2 ? before : after;
        ++rewrites;
        rewriteInPlace(file, next, rewrites);
      });
      ADD_FAILURE() << "no error";
    } catch (const FileChangedWhileRead& e) {
      EXPECT_STREQ(e.what(), "changed while it was read");
    }
    EXPECT_GE(rewrites, kStableReadAttempts);
  }
}

}  // namespace
}  // namespace corvane
