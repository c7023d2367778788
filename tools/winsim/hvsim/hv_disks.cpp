/*
 * Builds and edits the simulated disks as ordinary files. Differencing files share one header
 * layout, which readHeader parses and headerBytes emits, so a layout change has to be made in
 * both; block records follow the header up to the end of the file. Base disk content depends on
 * nothing but the size and the seeds, so equal arguments give equal bytes. No volume lock is taken
 * here.
 */
#include "hvsim/hv_disks.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <unistd.h>

namespace winsim::hv {

namespace {

constexpr char kMagic[8] = {'C', 'V', 'A', 'V', 'H', 'D', 'X', '1'};

// Each step can be undone (a constant added, an odd factor, a xor with a right shift), so
// different inputs give different results while neighbouring ones land far apart.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// What readHeader found; dataStart is the offset of the first record and moves with the length of
// the parent path.
struct Header {
  std::string parent;
  std::uint32_t blockSize = kBlockSize;
  std::uint64_t dataStart = 0;
};

std::optional<Header> readHeader(std::ifstream& in) {
  char magic[8];
  if (!in.read(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) return std::nullopt;
  std::uint32_t len = 0;
  // The cap refuses a damaged length before resize allocates for it.
  if (!in.read(reinterpret_cast<char*>(&len), 4) || len > 32768) return std::nullopt;
  Header h;
  h.parent.resize(len);
  if (!in.read(h.parent.data(), len)) return std::nullopt;
  if (!in.read(reinterpret_cast<char*>(&h.blockSize), 4) || h.blockSize == 0) return std::nullopt;
  // With a parent path of 20 bytes the records start at 8 + 4 + 20 + 4 = 36.
  h.dataStart = 8 + 4 + len + 4;
  return h;
}

std::string headerBytes(const std::string& parent) {
  std::string out(kMagic, 8);
  std::uint32_t len = static_cast<std::uint32_t>(parent.size());
  out.append(reinterpret_cast<const char*>(&len), 4);
  out += parent;
  std::uint32_t bs = kBlockSize;
  out.append(reinterpret_cast<const char*>(&bs), 4);
  return out;
}

}  // namespace

std::string seededBlock(std::uint64_t seed, std::uint64_t index) {
  std::string block(kBlockSize, '\0');
  // Seed and index give one starting state, then each 8-byte word is the mix of the word before.
  // The block size is a multiple of 8, so the last copy ends exactly at the end of the block.
  std::uint64_t s = mix(seed * 1000003 + index);
  for (std::size_t i = 0; i < block.size(); i += 8) {
    s = mix(s);
    std::memcpy(block.data() + i, &s, 8);
  }
  return block;
}

void writeBaseDisk(const fs::path& file, std::uint64_t bytes, std::uint64_t seed, std::uint64_t templateSeed) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw SimError("cannot write " + file.string());
  // Rounds up; a size that is no multiple of the block ends in a shorter write: 100000 bytes give
  // two blocks, written as 65536 and 34464 bytes.
  std::uint64_t blocks = (bytes + kBlockSize - 1) / kBlockSize;
  static const char* kText =
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso]\r\n\"Path\"=\"C:\\\\Data\"\r\n";
  for (std::uint64_t b = 0; b < blocks; ++b) {
    // Template clones share every block except each 16th, which follows `seed`.
    std::uint64_t base = templateSeed != 0 && b % 16 != 5 ? templateSeed : seed;
    std::string block;
    // The kind of block is drawn from the same base as its content, so clones agree on both in the
    // blocks they share.
    switch (mix(base * 31 + b) % 4) {
      case 0: block.assign(kBlockSize, '\0'); break;
      case 1: {
        block.resize(kBlockSize);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>("CORVANE-PATTERN-"[i % 16]);
        break;
      }
      case 2: block = seededBlock(base, b); break;
      default: {
        while (block.size() < kBlockSize) block += kText;
        // The loop appends whole copies of the text and overshoots; the excess is cut to keep the
        // block size.
        block.resize(kBlockSize);
      }
    }
    std::uint64_t left = bytes - b * kBlockSize;
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, kBlockSize)));
  }
}

// Goes by the header, not by the file name. A file that cannot be opened counts as not
// differencing.
bool isDifferencingFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return in && readHeader(in).has_value();
}

void createDifferencing(const fs::path& file, const std::string& parentWindowsPath) {
  writeFileAtomically(file, headerBytes(parentWindowsPath));
}

// A file that cannot be opened gives nullopt as well, so a caller that must tell it from a base
// disk has to test for it separately.
std::optional<std::string> differencingParent(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  auto h = readHeader(in);
  if (!h) return std::nullopt;
  return h->parent;
}

// The new path may differ in length, which shifts the records, so the file is rebuilt as a new
// header plus every byte from dataStart on. A record appended between the read and the replacement
// would be lost; keep writers out meanwhile.
void setDifferencingParent(const fs::path& file, const std::string& parentWindowsPath) {
  std::string bytes = readWholeFile(file);
  std::ifstream in(file, std::ios::binary);
  auto h = readHeader(in);
  if (!h) throw SimError("not a differencing disk: " + file.string());
  writeFileAtomically(file, headerBytes(parentWindowsPath) + bytes.substr(h->dataStart));
}

// The block must have the header's block size: mergeInto steps through the records by that length,
// and a shorter one would shift all that follow.
void appendBlock(const fs::path& file, std::uint64_t index, const std::string& block) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) throw SimError("cannot append to " + file.string());
  out.write(reinterpret_cast<const char*>(&index), 8);
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void mergeInto(const fs::path& differencing, const fs::path& target) {
  std::ifstream in(differencing, std::ios::binary);
  auto h = in ? readHeader(in) : std::nullopt;
  if (!h) throw SimError("not a differencing disk: " + differencing.string());
  bool targetIsDiff = isDifferencingFile(target);
  // On Linux pwrite ignores its offset on an O_APPEND descriptor, so the flag is set for a
  // differencing target alone; with it, a base disk would grow instead of being overwritten.
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | (targetIsDiff ? O_APPEND : 0));
  if (fd < 0) throw SimError("cannot open " + target.string());
  std::string block(h->blockSize, '\0');
  std::uint64_t index = 0;
  // Records are replayed in file order, which lets a later one win in either kind of target. A
  // record cut short at the end of the file fails one of the two reads and is not applied.
  while (in.read(reinterpret_cast<char*>(&index), 8) && in.read(block.data(), h->blockSize)) {
    bool ok;
    if (targetIsDiff) {
      ok = ::write(fd, &index, 8) == 8 &&
           ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    } else {
      // Block 3 of 65536 bytes goes to offset 196608.
      ok = ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(index * h->blockSize)) ==
           static_cast<ssize_t>(block.size());
    }
    if (!ok) {
      ::close(fd);
      throw SimError("merge write failed: " + target.string());
    }
  }
  ::fsync(fd);
  ::close(fd);
}

std::string stableGuid(const std::string& seedText) {
  std::string h = sha256Hex(seedText);
  // Hash digits 12 and 16 are skipped; the fixed `4` and `a` stand in their places as GUID version
  // and variant.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" + h.substr(20, 12);
}

std::string newGuid() {
  // One generator per thread, seeded on first use and then kept, so threads need no lock between
  // them.
  static thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
  std::string g = stableGuid(std::to_string(rng()) + "/" + std::to_string(rng()));
  for (auto& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return g;
}

}  // namespace winsim::hv
