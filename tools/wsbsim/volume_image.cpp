/*
 * Turns a folder or a chosen list of files into a block-aligned image and back. writeVolumeImage
 * collects the entries of a folder and passes them to writeImageOf, which sorts them and streams
 * header, records and end block. readVolumeImage walks the same layout and gives folders and file
 * bytes to callbacks, and extractVolumeImage uses it to rebuild the tree. writeSyntheticImage
 * stands apart: its output is bare pattern data, with no header or records for readVolumeImage to
 * parse. Failures are thrown, and an output file already begun stays on disk.
 */
#include "volume_image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace corvane::wsbsim {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBlock = 1u << 20;

// Stores the lowest byte first by shifting, so the result does not depend on the machine's byte
// order. The caller must leave four bytes from `at` on.
void putU32(std::vector<char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void putU64(std::vector<char>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// Reads from the highest byte down, so the bytes 02 01 give 0x0102, or 258. The unsigned char cast
// matters: a byte of 0x80 or more could otherwise be sign-extended and set all the higher bits.
std::uint64_t getU(const std::vector<char>& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void writeAll(std::ofstream& out, const char* data, std::size_t n, const fs::path& path) {
  out.write(data, static_cast<std::streamsize>(n));
  if (!out) throw std::runtime_error("write failed: " + path.string());
}

void pad(std::ofstream& out, std::uint64_t written, const fs::path& path) {
  // The outer modulo turns a full block of padding into none: 5000 bytes need 3192 more, while
  // 4096 bytes need 0.
  const std::uint64_t rest = (kImageBlock - written % kImageBlock) % kImageBlock;
  static const std::array<char, kImageBlock> zeros{};
  if (rest) writeAll(out, zeros.data(), rest, path);
}


// splitmix64: a fast deterministic generator for synthetic images.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// A folder that does not exist is no error here: the entry list stays empty and the image is just
// header and end block, 8192 bytes.
std::uint64_t writeVolumeImage(const fs::path& folder, const std::string& volumeName, const fs::path& out) {
  std::vector<ImageItem> entries;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    // The error_code forms do not throw. An error ends the loop and is raised after it, so a
    // partial listing never becomes an image.
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // symlink_status describes the link itself, not its target. A plain status would report a
      // linked file as a regular file and image it.
      const fs::file_status st = it->symlink_status();
      if (fs::is_symlink(st)) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      const std::string rel = fs::relative(it->path(), folder).generic_string();
      if (fs::is_directory(st)) entries.push_back({rel, it->path(), true});
      else if (fs::is_regular_file(st)) entries.push_back({rel, it->path(), false});
    }
    if (ec) throw std::runtime_error("cannot list " + folder.string() + ": " + ec.message());
  }
  return writeImageOf(std::move(entries), volumeName, out);
}

std::uint64_t writeImageOf(std::vector<ImageItem> entries, const std::string& volumeName, const fs::path& out) {
  // Directory iteration has no fixed order, so this sort is what makes equal folders give equal
  // images. It also puts a folder before its contents, since "data" is a prefix of
  // "data/blob.bin".
  std::sort(entries.begin(), entries.end(), [](const ImageItem& a, const ImageItem& b) { return a.path < b.path; });

  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  if (!o) throw std::runtime_error("cannot create " + out.string());
  std::vector<char> block(kImageBlock, 0);
  std::memcpy(block.data(), "CVSIMVOL", 8);
  putU32(block, 8, 1);
  putU32(block, 12, static_cast<std::uint32_t>(volumeName.size()));
  std::memcpy(block.data() + 16, volumeName.data(), std::min<std::size_t>(volumeName.size(), kImageBlock - 16));
  writeAll(o, block.data(), block.size(), out);
  std::uint64_t total = kImageBlock;

  std::vector<char> buffer(kCopyBlock);
  for (const ImageItem& e : entries) {
    // The block is reused for each record, so without this the tail of a longer earlier path would
    // stay in the padding and break determinism.
    std::fill(block.begin(), block.end(), 0);
    std::memcpy(block.data(), "ENTR", 4);
    block[4] = e.folder ? 1 : 2;
    // The size goes into the record before the data is copied, so it is binding: a file that
    // shrinks meanwhile raises "short read", and bytes appended later are left out.
    const std::uint64_t size = e.folder ? 0 : fs::file_size(e.source);
    putU64(block, 8, size);
    // The fixed fields take 4 + 1 + 3 + 8 + 4 = 20 bytes, which leaves 4076 for the path. The
    // check has to come before the memcpy into the block.
    if (e.path.size() > kImageBlock - 20) throw std::runtime_error("path too long for an image: " + e.path);
    putU32(block, 16, static_cast<std::uint32_t>(e.path.size()));
    std::memcpy(block.data() + 20, e.path.data(), e.path.size());
    writeAll(o, block.data(), block.size(), out);
    total += kImageBlock;
    if (e.folder) continue;
    std::ifstream in(e.source, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + e.source.string());
    std::uint64_t copied = 0;
    while (copied < size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlock, size - copied));
      in.read(buffer.data(), static_cast<std::streamsize>(want));
      if (static_cast<std::size_t>(in.gcount()) != want) throw std::runtime_error("short read: " + e.source.string());
      writeAll(o, buffer.data(), want, out);
      copied += want;
    }
    pad(o, size, out);
    // Must agree with what pad wrote: a file of 5000 bytes adds 8192 here, on top of its record
    // block.
    total += size + (kImageBlock - size % kImageBlock) % kImageBlock;
  }
  std::fill(block.begin(), block.end(), 0);
  std::memcpy(block.data(), "END!", 4);
  writeAll(o, block.data(), block.size(), out);
  total += kImageBlock;
  // Closing flushes the stream's buffer, so a full disk may show only now. The state is therefore
  // tested once more before the length is returned.
  o.close();
  if (!o) throw std::runtime_error("close failed: " + out.string());
  return total;
}

// The content of a region depends on its number and the seeds alone, so equal arguments give equal
// files, and a different changeSeed touches only the regions picked by changePermille.
std::uint64_t writeSyntheticImage(const fs::path& out, std::uint64_t sizeBytes, std::uint64_t seed,
                                  std::uint64_t changeSeed, unsigned changePermille) {
  constexpr std::uint64_t kRegion = 64 * 1024;
  // Rounds up to whole blocks: 1 becomes 4096, 4096 stays, and 0 gives an empty file.
  const std::uint64_t size = (sizeBytes + kImageBlock - 1) / kImageBlock * kImageBlock;
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  if (!o) throw std::runtime_error("cannot create " + out.string());
  std::vector<char> region(kRegion);
  static constexpr char kText[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services value=REG_SZ data=simulated; ";
  for (std::uint64_t offset = 0, n = 0; offset < size; offset += kRegion, ++n) {
    std::uint64_t s = mix(seed ^ (n * 0x100000001b3ULL));
    // The choice hashes the region number without either seed, so a given share picks the same
    // regions in every image, and a larger share includes those of a smaller one. The new value
    // may also change the kind of content.
    if (changePermille > 0 && mix(n ^ 0x5bd1e995ULL) % 1000 < changePermille) s = mix(s ^ changeSeed ^ 0xa5a5);
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kRegion, size - offset));
    // Remainders 2 and 3 both fall to the default, which is how half of the regions come to be
    // incompressible.
    switch (s % 4) {
      case 0:
        std::fill(region.begin(), region.begin() + static_cast<std::ptrdiff_t>(len), 0);
        break;
      case 1:
        // Adding s starts the text at a different place in each region. The - 1 leaves out the
        // terminating NUL.
        for (std::size_t i = 0; i < len; ++i) region[i] = kText[(i + s) % (sizeof(kText) - 1)];
        break;
      default: {
        std::uint64_t x = s;
        for (std::size_t i = 0; i < len; i += 8) {
          x = mix(x);
          std::memcpy(region.data() + i, &x, std::min<std::size_t>(8, len - i));
        }
      }
    }
    writeAll(o, region.data(), len, out);
  }
  o.close();
  if (!o) throw std::runtime_error("close failed: " + out.string());
  return size;
}

void readVolumeImage(const fs::path& image, const std::function<void(const std::string&)>& onFolder,
                     const std::function<void(const std::string&, std::uint64_t, ImageFileReader&)>& onFile) {
  std::ifstream in(image, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open image " + image.string());
  std::vector<char> block(kImageBlock);
  // Headers, records and the end block are read whole, so a file cut off at any of them raises an
  // error instead of ending quietly.
  auto readBlock = [&] {
    in.read(block.data(), kImageBlock);
    if (static_cast<std::uint64_t>(in.gcount()) != kImageBlock) throw std::runtime_error("image truncated");
  };
  readBlock();
  if (std::memcmp(block.data(), "CVSIMVOL", 8) != 0) throw std::runtime_error("not a volume image");
  while (true) {
    readBlock();
    if (std::memcmp(block.data(), "END!", 4) == 0) return;
    if (std::memcmp(block.data(), "ENTR", 4) != 0) throw std::runtime_error("damaged image record");
    const std::uint64_t size = getU(block, 8, 8);
    const std::uint64_t pathLen = getU(block, 16, 4);
    // The length comes from the file, so it is checked before a string is built from it. Otherwise
    // the copy could run past the 4096-byte block.
    if (pathLen > kImageBlock - 20) throw std::runtime_error("damaged image record");
    const std::string path(block.data() + 20, pathLen);
    // extractVolumeImage joins this path to its destination, where a leading "/" or a ".." could
    // lead outside it. The check runs before either callback sees the path.
    if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos) {
      throw std::runtime_error("unsafe path in image: " + path);
    }
    if (block[4] == 1) {
      onFolder(path);
      continue;
    }
    std::uint64_t left = size;
    // The reader works on the shared stream and on `left`, both captured by reference, so it is
    // valid only during the onFile call. It never goes past the current file's bytes, and returns
    // 0 once they are used up.
    ImageFileReader reader{[&](char* out, std::size_t capacity) -> std::size_t {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left));
      if (n == 0) return 0;
      in.read(out, static_cast<std::streamsize>(n));
      if (static_cast<std::size_t>(in.gcount()) != n) throw std::runtime_error("image truncated");
      left -= n;
      return n;
    }};
    onFile(path, size, reader);
    // A callback may read only part of the file, or none. Draining the rest puts the stream at the
    // end of the data; without it the next readBlock would take file bytes for a record.
    std::vector<char> skip(kCopyBlock);
    while (reader.read(skip.data(), skip.size()) > 0) {
    }
    const std::uint64_t padding = (kImageBlock - size % kImageBlock) % kImageBlock;
    // Seeking past the end need not fail by itself. A file cut off in the padding is noticed by
    // the next readBlock.
    in.seekg(static_cast<std::streamoff>(padding), std::ios::cur);
  }
}

void extractVolumeImage(const fs::path& image, const fs::path& destination) {
  fs::create_directories(destination);
  std::vector<char> buffer(kCopyBlock);
  readVolumeImage(
      image, [&](const std::string& p) { fs::create_directories(destination / p); },
      [&](const std::string& p, std::uint64_t, ImageFileReader& reader) {
        const fs::path target = destination / p;
        // An image made from chosen items may hold a file without records for its folders, so the
        // parent has to be created here.
        fs::create_directories(target.parent_path());
        std::ofstream o(target, std::ios::binary | std::ios::trunc);
        if (!o) throw std::runtime_error("cannot create " + target.string());
        while (std::size_t n = reader.read(buffer.data(), buffer.size())) {
          o.write(buffer.data(), static_cast<std::streamsize>(n));
        }
        if (!o) throw std::runtime_error("write failed: " + target.string());
      });
}

}  // namespace corvane::wsbsim
