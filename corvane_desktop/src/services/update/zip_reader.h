#pragma once
// ZipReader: the entries of a zip archive held in memory, in archive order,
// with their uncompressed bytes. Reads stored and deflated entries through
// the central directory; anything else (encryption, another method, a
// truncated or inconsistent archive, an entry larger than it claims) raises
// FormatError naming the entry. Names are returned as the archive holds
// them: judging whether a name is safe to write is the caller's job.
// Pure; any thread. Memory: the archive plus one entry's bytes at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint32_t compressedSize = 0;
  std::uint32_t size = 0;
  std::uint32_t crc = 0;
  std::uint32_t localHeaderOffset = 0;
  // Folders: names that end in "/" or "\".
  bool isFolder() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

class ZipReader {
 public:
  // Reads the central directory; `archive` must outlive the reader.
  explicit ZipReader(std::string_view archive);
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The entry's uncompressed bytes, checked against its size and CRC.
  std::string read(const ZipEntry& entry) const;

 private:
  std::string_view data_;
  std::vector<ZipEntry> entries_;
};

// A stored (uncompressed) archive of these name/content pairs, in order;
// for tests and stand-ins that must build archives.
std::string buildStoredZip(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace corvane
