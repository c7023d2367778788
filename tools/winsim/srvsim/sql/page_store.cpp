/*
 * Builds database pages whose bytes follow entirely from page number, LSN and seed, and keeps them
 * in a data file and a log. PageFile finds a page by its number times the page size, while the log
 * is a plain sequence of LSN, time and whole page image, read from the start. Failed reads and
 * writes throw, but a log that cannot be opened for reading counts as empty.
 */
#include "sql/page_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace srvsim {

namespace {

void putU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t getU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Call it directly after the failed system call, before anything else can change errno.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

PageBytes makePage(std::uint32_t pageNo, std::uint64_t lsn, std::uint64_t seed) {
  PageBytes page(kPageBytes);
  putU32(page.data(), pageNo);
  // Header layout: number in bytes 0 to 3, this tag in 4 to 7, LSN in 8 to 15; the filling starts
  // at 16. pageNumber and pageLsn rely on these offsets.
  std::memcpy(page.data() + 4, "SPG1", 4);
  putU64(page.data() + 8, lsn);
  // The LSN is part of the state, so rewriting a page with the same seed at a new LSN still
  // changes its noise.
  std::uint64_t state = seed * 0x100000001B3ull ^ (static_cast<std::uint64_t>(pageNo) << 20) ^ lsn;
  // First half noise, second half rows of text that compress.
  std::size_t i = 16;
  for (; i < kPageBytes / 2; i += 8) {
    const std::uint64_t r = splitmix(state);
    std::memcpy(page.data() + i, &r, 8);
  }
  const std::uint64_t rowSeed = splitmix(state);
  while (i < kPageBytes) {
    char row[64];
    // A row takes 43 characters, or 45 with a ten-digit page number, so it fits the buffer; the
    // last row is cut off at the page's end.
    const int n = std::snprintf(row, sizeof row, "row %08u customer %06llu status ACTIVE;", pageNo,
                                static_cast<unsigned long long>((rowSeed + i) % 1000000));
    for (int k = 0; k < n && i < kPageBytes; ++k) page[i++] = static_cast<std::uint8_t>(row[k]);
  }
  return page;
}

std::uint32_t pageNumber(const std::uint8_t* page) {
  return static_cast<std::uint32_t>(page[0]) | static_cast<std::uint32_t>(page[1]) << 8 |
         static_cast<std::uint32_t>(page[2]) << 16 | static_cast<std::uint32_t>(page[3]) << 24;
}

std::uint64_t pageLsn(const std::uint8_t* page) { return getU64(page + 8); }

PageFile::PageFile(const std::filesystem::path& path, bool create) : path_(path.string()) {
  // Without O_TRUNC, `create` keeps the pages of a file that already exists.
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd_ < 0) fail("cannot open", path_);
}

PageFile::~PageFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t PageFile::pageCount() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail("cannot stat", path_);
  // Integer division leaves a partial page at the end uncounted.
  return static_cast<std::int64_t>(st.st_size) / static_cast<std::int64_t>(kPageBytes);
}

void PageFile::readPages(std::int64_t first, std::int64_t count, std::uint8_t* out) const {
  std::size_t want = static_cast<std::size_t>(count) * kPageBytes;
  off_t offset = static_cast<off_t>(first) * static_cast<off_t>(kPageBytes);
  while (want > 0) {
    const ssize_t n = ::pread(fd_, out, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read failed on", path_);
    }
    // Zero means the file ended before the requested pages did; errno is not set then, so `fail`
    // does not suit.
    if (n == 0) throw std::runtime_error("short read on " + path_);
    out += n;
    offset += n;
    want -= static_cast<std::size_t>(n);
  }
}

// Loops because pwrite may take only part of a page. A page number past the end extends the file.
void PageFile::writePage(std::int64_t pageNo, const std::uint8_t* page) {
  std::size_t left = kPageBytes;
  off_t offset = static_cast<off_t>(pageNo) * static_cast<off_t>(kPageBytes);
  while (left > 0) {
    const ssize_t n = ::pwrite(fd_, page, left, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write failed on", path_);
    }
    page += n;
    offset += n;
    left -= static_cast<std::size_t>(n);
  }
}

void PageFile::truncatePages(std::int64_t count) {
  if (::ftruncate(fd_, static_cast<off_t>(count) * static_cast<off_t>(kPageBytes)) != 0) {
    fail("truncate failed on", path_);
  }
}

void PageFile::sync() { ::fsync(fd_); }

void appendLogRecord(const std::filesystem::path& logPath, const LogRecord& record) {
  std::ofstream out(logPath, std::ios::binary | std::ios::app);
  if (!out) throw std::runtime_error("cannot open log " + logPath.string());
  std::uint8_t head[16];
  putU64(head, record.lsn);
  // The cast keeps the bit pattern, so a negative time survives the way back in forEachLogRecord.
  putU64(head + 8, static_cast<std::uint64_t>(record.timeMs));
  out.write(reinterpret_cast<const char*>(head), 16);
  out.write(reinterpret_cast<const char*>(record.page.data()), static_cast<std::streamsize>(record.page.size()));
  if (!out) throw std::runtime_error("cannot write log " + logPath.string());
}

void forEachLogRecord(const std::filesystem::path& logPath, const std::function<void(const LogRecord&)>& each) {
  std::ifstream in(logPath, std::ios::binary);
  if (!in) return;
  // One record is reused for the whole log, so a callback must copy what it wants to keep.
  LogRecord r;
  r.page.resize(kPageBytes);
  std::uint8_t head[16];
  while (in.read(reinterpret_cast<char*>(head), 16)) {
    // A record cut short at the end of the log is dropped and ends the walk without an error.
    if (!in.read(reinterpret_cast<char*>(r.page.data()), kPageBytes)) break;
    r.lsn = getU64(head);
    r.timeMs = static_cast<std::int64_t>(getU64(head + 8));
    each(r);
  }
}

void truncateLog(const std::filesystem::path& logPath) {
  // Opening with trunc does all the work; a missing log is created empty.
  std::ofstream out(logPath, std::ios::binary | std::ios::trunc);
}

}  // namespace srvsim
