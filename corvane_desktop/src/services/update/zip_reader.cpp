/*
 * Reads zip archives from memory and writes simple uncompressed ones. The constructor finds the
 * end record, follows it to the central directory and fills entries_; read() takes one of those
 * entries to its local header, unpacks the bytes and checks them. Header fields are read through
 * u16 and u32, so a bad offset ends in a FormatError and not in a read past the end. Entry data
 * stays in the caller's buffer until read() copies or inflates it.
 */
#include "services/update/zip_reader.h"

#include <zlib.h>

#include "common/errors.h"

namespace corvane {

namespace {

// Little-endian: bytes 50 4b give 0x4b50. The casts to unsigned stop a byte above 0x7f from being
// sign-extended over the other one. u32 gets its bounds check from its two calls here.
std::uint32_t u16(std::string_view d, std::size_t at) {
  if (at + 2 > d.size()) throw FormatError("ZipReader: the archive is truncated");
  return static_cast<std::uint8_t>(d[at]) | (static_cast<std::uint8_t>(d[at + 1]) << 8);
}
std::uint32_t u32(std::string_view d, std::size_t at) { return u16(d, at) | (u16(d, at + 2) << 16); }

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::uint32_t crcOf(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

ZipReader::ZipReader(std::string_view archive) : data_(archive) {
  // The end-of-central-directory record sits in the last 22 + 65535 bytes.
  if (data_.size() < 22) throw FormatError("ZipReader: not a zip archive");
  std::size_t eocd = std::string_view::npos;
  const std::size_t lowest = data_.size() > 22 + 65535 ? data_.size() - 22 - 65535 : 0;
  // Starts one too high because the test lowers the index after comparing, which lets the body
  // reach 0 without unsigned wraparound. For a 22-byte archive it starts at 1 and runs once, at 0.
  // Searching from the back finds the last record first.
  for (std::size_t at = data_.size() - 22 + 1; at-- > lowest;) {
    if (u32(data_, at) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string_view::npos) throw FormatError("ZipReader: not a zip archive");
  const std::uint32_t count = u16(data_, eocd + 10);
  std::size_t at = u32(data_, eocd + 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (u32(data_, at) != 0x02014b50) throw FormatError("ZipReader: the central directory is damaged");
    ZipEntry e;
    const std::uint32_t flags = u16(data_, at + 8);
    e.method = static_cast<std::uint16_t>(u16(data_, at + 10));
    e.crc = u32(data_, at + 16);
    e.compressedSize = u32(data_, at + 20);
    e.size = u32(data_, at + 24);
    const std::uint32_t nameLen = u16(data_, at + 28), extraLen = u16(data_, at + 30), commentLen = u16(data_, at + 32);
    e.localHeaderOffset = u32(data_, at + 42);
    // Without this check substr would quietly return a shortened name.
    if (at + 46 + nameLen > data_.size()) throw FormatError("ZipReader: the archive is truncated");
    e.name.assign(data_.substr(at + 46, nameLen));
    // Bit 0 marks encryption. One such entry refuses the whole archive, not just that entry.
    if (flags & 1) throw FormatError("ZipReader: entry \"" + e.name + "\" is encrypted");
    entries_.push_back(std::move(e));
    at += 46 + nameLen + extraLen + commentLen;
  }
}

std::string ZipReader::read(const ZipEntry& e) const {
  const std::size_t local = e.localHeaderOffset;
  if (u32(data_, local) != 0x04034b50) throw FormatError("ZipReader: entry \"" + e.name + "\" has no local header");
  // The name and extra lengths come from the local header, since its extra field may differ in
  // length from the central one. The fixed part is 30 bytes.
  const std::size_t start = local + 30 + u16(data_, local + 26) + u16(data_, local + 28);
  if (start + e.compressedSize > data_.size()) throw FormatError("ZipReader: entry \"" + e.name + "\" is truncated");
  const std::string_view packed = data_.substr(start, e.compressedSize);
  std::string out;
  if (e.method == 0) {
    out.assign(packed);
  } else if (e.method == 8) {
    // The buffer has exactly the stated size, so inflating cannot write more than the entry
    // claims.
    out.resize(e.size);
    z_stream z{};
    // Negative window bits select raw deflate, as zip data has no zlib header.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw FormatError("ZipReader: inflate failed to start");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && z.total_out == e.size;
    // Released before the throw below, so a damaged entry does not leak the inflate state.
    inflateEnd(&z);
    if (!ok) throw FormatError("ZipReader: entry \"" + e.name + "\" does not inflate to its stated size");
  } else {
    throw FormatError("ZipReader: entry \"" + e.name + "\" uses compression method " + std::to_string(e.method));
  }
  // For stored entries this is the first comparison of the copied length with the stated size.
  if (out.size() != e.size || crcOf(out) != e.crc) {
    throw FormatError("ZipReader: entry \"" + e.name + "\" fails its checksum");
  }
  return out;
}

// Central records are gathered apart and appended after all the file data, each holding the offset
// of its local header. One file "x" with content "y" gives 30+1+1 = 32 bytes, then a 47-byte
// directory at offset 32 and the 22-byte end record, 101 in all.
std::string buildStoredZip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out, central;
  for (const auto& [name, body] : files) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crcOf(body);
    const auto size = static_cast<std::uint32_t>(body.size());
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, size), put32(out, size);
    put16(out, static_cast<std::uint32_t>(name.size())), put16(out, 0);
    out += name;
    out += body;
    put32(central, 0x02014b50);
    put16(central, 20), put16(central, 20), put16(central, 0), put16(central, 0), put16(central, 0),
        put16(central, 0);
    put32(central, crc), put32(central, size), put32(central, size);
    put16(central, static_cast<std::uint32_t>(name.size())), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0), put32(central, 0), put32(central, offset);
    central += name;
  }
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0);
  put16(out, static_cast<std::uint32_t>(files.size())), put16(out, static_cast<std::uint32_t>(files.size()));
  put32(out, static_cast<std::uint32_t>(central.size())), put32(out, centralOffset), put16(out, 0);
  return out;
}

}  // namespace corvane
