#pragma once
// A simulated database's files. The data file is a run of 8 KiB pages; each
// page starts with its number and the LSN of its last change:
//
//   u32 page number | u32 "SPG1" | u64 LSN | 8176 bytes of content
//
// The log file holds the page writes since the log was last truncated, one
// record each: u64 LSN | i64 time (ms since the epoch, UTC) | the new page.
// All integers little-endian. Content is generated from a seed, half noise
// and half repetitive rows, so it compresses about as real pages do.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace srvsim {

inline constexpr std::size_t kPageBytes = 8192;
inline constexpr std::size_t kLogRecordBytes = 16 + kPageBytes;

using PageBytes = std::vector<std::uint8_t>;

PageBytes makePage(std::uint32_t pageNo, std::uint64_t lsn, std::uint64_t seed);
std::uint32_t pageNumber(const std::uint8_t* page);
std::uint64_t pageLsn(const std::uint8_t* page);

// Positional reads and writes of whole pages; raises std::runtime_error with
// the system's text on failure.
class PageFile {
 public:
  PageFile(const std::filesystem::path& path, bool create);
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  std::int64_t pageCount() const;
  void readPages(std::int64_t first, std::int64_t count, std::uint8_t* out) const;
  void writePage(std::int64_t pageNo, const std::uint8_t* page);
  void truncatePages(std::int64_t count);
  void sync();

 private:
  int fd_ = -1;
  std::string path_;
};

struct LogRecord {
  std::uint64_t lsn = 0;
  std::int64_t timeMs = 0;
  PageBytes page;
};

void appendLogRecord(const std::filesystem::path& logPath, const LogRecord& record);
// Calls `each` for every record of the log file in order (none when missing).
void forEachLogRecord(const std::filesystem::path& logPath, const std::function<void(const LogRecord&)>& each);
// Empties the log file (after a log backup took its records).
void truncateLog(const std::filesystem::path& logPath);

}  // namespace srvsim
