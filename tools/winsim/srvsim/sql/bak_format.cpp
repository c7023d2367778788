#include "sql/bak_format.h"

#include <libdeflate.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace srvsim {

namespace {

constexpr char kMagic[8] = {'S', 'I', 'M', 'B', 'A', 'K', '1', '\n'};

void putU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t getU32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // would not fit after moving 24 bits.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(const void* d, std::size_t n) { EVP_DigestUpdate(ctx_, d, n); }
  std::vector<unsigned char> final() {
    std::vector<unsigned char> out(32);
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

struct BakWriter::Impl {
  std::ofstream out;
  std::string path;
  bool compressed = false;
  bool oneBlock = false;
  // Raw records waiting to be deflated; `deflated` is scratch space reused from block to block.
  // Both stay empty for an uncompressed file.
  std::vector<std::uint8_t> block;
  std::vector<std::uint8_t> deflated;
  Sha256 sha;
  libdeflate_compressor* compressor = nullptr;
  ~Impl() {
    if (compressor) libdeflate_free_compressor(compressor);
  }
};

BakWriter::BakWriter(const std::filesystem::path& path, const Json& header, bool compressed, bool oneBlock)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = path.string();
  impl_->out.open(path, std::ios::binary | std::ios::trunc);
  if (!impl_->out) throw std::runtime_error("cannot create " + impl_->path);
  impl_->compressed = compressed;
  impl_->oneBlock = oneBlock;
  if (compressed) impl_->compressor = libdeflate_alloc_compressor(1);
  Json h = header;
  // The argument overrides any flag the caller put in the header, because readBak chooses how to
  // decode the body from this value.
  h["compressed"] = compressed;
  const std::string text = h.dump();
  writeRaw(kMagic, sizeof kMagic);
  std::uint8_t len[4];
  putU32(len, static_cast<std::uint32_t>(text.size()));
  writeRaw(len, 4);
  writeRaw(text.data(), text.size());
}

// Defined here, where Impl is complete, as unique_ptr needs. It does not call finish, so an
// abandoned file has no trailer.
BakWriter::~BakWriter() = default;

void BakWriter::writeRaw(const void* data, std::size_t size) {
  impl_->out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!impl_->out) throw std::runtime_error("write failed on " + impl_->path);
  // Hash and count advance together for the magic, header and body, so the digest covers exactly
  // what readBak hashes again.
  impl_->sha.update(data, size);
  written_ += size;
}

void BakWriter::addRecord(const std::uint8_t* data, std::size_t size) {
  if (!impl_->compressed) {
    writeRaw(data, size);
    return;
  }
  impl_->block.insert(impl_->block.end(), data, data + size);
  // Checked after the append, so a block ends on a record boundary and may exceed the limit: with
  // records of 8208 bytes, 128 of them flush as 1,050,624 bytes.
  if (!impl_->oneBlock && impl_->block.size() >= kBakBlockBytes) flushBlock();
}

void BakWriter::flushBlock() {
  if (impl_->block.empty()) return;
  const std::size_t bound = libdeflate_deflate_compress_bound(impl_->compressor, impl_->block.size());
  impl_->deflated.resize(bound);
  const std::size_t n = libdeflate_deflate_compress(impl_->compressor, impl_->block.data(), impl_->block.size(),
                                                    impl_->deflated.data(), bound);
  // The buffer has the worst-case size, so zero cannot mean ordinary incompressible data.
  if (n == 0) throw std::runtime_error("deflate failed");
  std::uint8_t head[8];
  putU32(head, static_cast<std::uint32_t>(impl_->block.size()));
  putU32(head + 4, static_cast<std::uint32_t>(n));
  writeRaw(head, 8);
  writeRaw(impl_->deflated.data(), n);
  impl_->block.clear();
}

std::string BakWriter::finish() {
  if (impl_->compressed) {
    flushBlock();
    const std::uint8_t end[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    writeRaw(end, 8);
  }
  const std::vector<unsigned char> digest = impl_->sha.final();
  // The digest bypasses writeRaw because it must not cover itself; written_ is therefore raised by
  // hand below.
  impl_->out.write(reinterpret_cast<const char*>(digest.data()), 32);
  impl_->out.flush();
  if (!impl_->out) throw std::runtime_error("write failed on " + impl_->path);
  // Closed first, since sha256File reads the finished file again by its path.
  impl_->out.close();
  written_ += 32;
  // The file's own digest, as the journal records it.
  return sha256File(impl_->path);
}

namespace {

struct BakInput {
  std::ifstream in;
  std::uint64_t bodyLeft = 0;  // bytes before the trailer not yet read
  Sha256 sha;
  bool read(void* out, std::size_t n) {
    // bodyLeft excludes the trailer, so a length field that claims too much fails here instead of
    // consuming the digest.
    if (n > bodyLeft) return false;
    if (!in.read(static_cast<char*>(out), static_cast<std::streamsize>(n))) return false;
    sha.update(out, n);
    bodyLeft -= n;
    return true;
  }
};

Json openBak(BakInput& input, const std::filesystem::path& path) {
  input.in.open(path, std::ios::binary);
  if (!input.in) throw BakFormatError("cannot open " + path.string());
  input.in.seekg(0, std::ios::end);
  const std::uint64_t size = static_cast<std::uint64_t>(input.in.tellg());
  input.in.seekg(0);
  // The least possible file is 8 + 4 + 32 = 44 bytes; without this check the subtraction below
  // could wrap around.
  if (size < sizeof kMagic + 4 + 32) throw BakFormatError("too short");
  input.bodyLeft = size - 32;
  char magic[8];
  if (!input.read(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) throw BakFormatError("bad magic");
  std::uint8_t len[4];
  if (!input.read(len, 4)) throw BakFormatError("truncated header");
  std::string text(getU32(len), '\0');
  if (!input.read(text.data(), text.size())) throw BakFormatError("truncated header");
  try {
    return Json::parse(text);
  } catch (const std::exception&) {
    throw BakFormatError("bad header");
  }
}

}  // namespace

Json readBakHeader(const std::filesystem::path& path) {
  BakInput input;
  return openBak(input, path);
}

BakContents readBak(const std::filesystem::path& path,
                    const std::function<void(const std::uint8_t*, std::size_t)>& eachRecord) {
  BakInput input;
  BakContents contents;
  contents.header = openBak(input, path);
  const std::size_t recordSize = contents.header.value("record_size", std::size_t{8192});
  std::vector<std::uint8_t> pending;
  // Chunks need not end on record boundaries, so the tail waits in `pending`. A first chunk of
  // 1,048,576 bytes with 8208-byte records delivers 127 and keeps 6,160 bytes. The pointer given
  // to the callback is valid only during that call.
  auto deliver = [&](const std::uint8_t* data, std::size_t n) {
    pending.insert(pending.end(), data, data + n);
    std::size_t used = 0;
    while (pending.size() - used >= recordSize) {
      if (eachRecord) eachRecord(pending.data() + used, recordSize);
      used += recordSize;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  };
  if (contents.header.value("compressed", false)) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<std::uint8_t> packed, raw;
    try {
      for (;;) {
        std::uint8_t head[8];
        if (!input.read(head, 8)) throw BakDamagedError("truncated block");
        const std::uint32_t rawLen = getU32(head), packedLen = getU32(head + 4);
        if (rawLen == 0 && packedLen == 0) break;
        packed.resize(packedLen);
        raw.resize(rawLen);
        if (!input.read(packed.data(), packedLen)) throw BakDamagedError("truncated block");
        std::size_t got = 0;
        // libdeflate reports success for output shorter than the buffer when asked for the actual
        // size, hence the separate comparison with rawLen.
        if (libdeflate_deflate_decompress(d, packed.data(), packedLen, raw.data(), rawLen, &got) !=
                LIBDEFLATE_SUCCESS ||
            got != rawLen) {
          throw BakDamagedError("bad block");
        }
        deliver(raw.data(), rawLen);
      }
    } catch (...) {
      // Also reached when the callback throws, so the decompressor is released on that path too.
      libdeflate_free_decompressor(d);
      throw;
    }
    libdeflate_free_decompressor(d);
  } else {
    std::vector<std::uint8_t> buf(1u << 20);
    while (input.bodyLeft > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), input.bodyLeft));
      if (!input.read(buf.data(), n)) throw BakDamagedError("truncated body");
      deliver(buf.data(), n);
    }
  }
  // Catches bytes between the end mark and the trailer, as well as a last record that is
  // incomplete.
  if (input.bodyLeft != 0 || !pending.empty()) throw BakDamagedError("trailing bytes");
  const std::vector<unsigned char> digest = input.sha.final();
  unsigned char trailer[32];
  // Read straight from the stream: bodyLeft is now zero, so input.read would refuse these 32
  // bytes.
  if (!input.in.read(reinterpret_cast<char*>(trailer), 32)) throw BakDamagedError("truncated trailer");
  if (std::memcmp(trailer, digest.data(), 32) != 0) throw BakDamagedError("checksum mismatch");
  contents.sha256 = sha256File(path);
  return contents;
}

}  // namespace srvsim
