#pragma once
// The stand-in's own backup file format (".bak"):
//
//   "SIMBAK1\n"
//   u32 header length | header JSON
//   body
//   32-byte SHA-256 of every byte before it
//
// The header holds the backup's type ("D" full, "I" differential, "L" log),
// database, family GUID, LSNs, logical files (logical name, physical name,
// type D or L, size), finish time, the compressed and checksum flags and the
// record count. The body is a run of records: for a full every page in page
// order, for a differential the pages changed since its base, for a log the
// log records (u64 LSN, i64 time, page) since the last log backup.
// Uncompressed, the body is the records back to back, so unchanged pages
// give identical bytes from one full to the next. Compressed, it is blocks
// of u32 raw length, u32 deflated length and the raw deflate of 1 MiB of
// records each, ended by a block of two zero lengths; a knob makes it one
// block for the whole body. Integers are little-endian.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/sim_root.h"

namespace srvsim {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kBakBlockBytes = 1u << 20;

class BakWriter {
 public:
  // Creates (or replaces) the file. `oneBlock`: deflate the body as one
  // stream instead of 1 MiB blocks.
  BakWriter(const std::filesystem::path& path, const Json& header, bool compressed, bool oneBlock = false);
  ~BakWriter();
  BakWriter(const BakWriter&) = delete;
  BakWriter& operator=(const BakWriter&) = delete;

  void addRecord(const std::uint8_t* data, std::size_t size);
  // Writes the last block and the trailer; returns the file's SHA-256 (hex).
  std::string finish();
  std::uint64_t bytesWritten() const { return written_; }

 private:
  struct Impl;
  void writeRaw(const void* data, std::size_t size);
  void flushBlock();
  std::unique_ptr<Impl> impl_;
  std::uint64_t written_ = 0;
};

struct BakContents {
  Json header;
  std::string sha256;  // of the whole file
};

// Reads and checks a .bak file. Raises BakFormatError for a file that is not
// ours (bad magic, truncated) and BakDamagedError when the trailer does not
// match; `eachRecord` gets every record of `recordSize` bytes of the body.
class BakFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class BakDamagedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

BakContents readBak(const std::filesystem::path& path,
                    const std::function<void(const std::uint8_t* record, std::size_t size)>& eachRecord = {});
// The header alone (no checksum check of the body).
Json readBakHeader(const std::filesystem::path& path);

// Lower-case hex SHA-256 (the simulated host's own helpers).
using winsim::sha256File;
using winsim::sha256Hex;

}  // namespace srvsim
