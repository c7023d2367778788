#include "compression/gzip_compressor.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>

#include "common/errors.h"

namespace corvane {
namespace {

// zlib counts in uInt; larger inputs are fed in pieces of at most this size.
constexpr std::size_t kMaxPiece = UINT_MAX;
// Window bits 15 plus 16 selects the gzip wrapper (RFC 1952) in zlib, both
// for deflate and, without the automatic zlib/gzip detection, for inflate.
constexpr int kGzipWindowBits = 15 + 16;
// The first output buffer of the decoder; it grows by doubling up to the bound.
constexpr std::size_t kInitialOutput = 64 * 1024;

class Deflater {
 public:
  Deflater() {
    int rc = deflateInit2(&zs_, 6, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw StateError("GzipCompressor: deflateInit2 failed (" + std::to_string(rc) + ")");
  }
  ~Deflater() { deflateEnd(&zs_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* operator->() { return &zs_; }
  z_stream* get() { return &zs_; }

 private:
  z_stream zs_{};
};

class Inflater {
 public:
  Inflater() {
    int rc = inflateInit2(&zs_, kGzipWindowBits);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw StateError("GzipCompressor: inflateInit2 failed (" + std::to_string(rc) + ")");
  }
  ~Inflater() { inflateEnd(&zs_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream* operator->() { return &zs_; }
  z_stream* get() { return &zs_; }

 private:
  z_stream zs_{};
};

// Hands zlib the next piece of input once it has taken the previous one.
void feed(z_stream* zs, ByteSpan data, std::size_t& offset) {
  if (zs->avail_in != 0 || offset >= data.size()) return;
  std::size_t piece = std::min(kMaxPiece, data.size() - offset);
  // zlib's API is not const-correct; it never writes through next_in.
  zs->next_in = const_cast<Bytef*>(data.data() + offset);
  zs->avail_in = static_cast<uInt>(piece);
  offset += piece;
}

// The reference decoder, used for every stream the fast path below does not
// settle on its own; it defines the accepted inputs.
std::optional<Bytes> gunzipBoundedZlib(ByteSpan data, std::size_t maxOutput);

// Deflate expands at most 1032:1 (a 258-byte match in two bits), so a trailer
// claiming more than this per input byte cannot be the whole size; such
// streams go to the incremental decoder instead of sizing a buffer from it.
constexpr std::size_t kMaxDeflateRatio = 1032;
// gzip header flag bits the fast path leaves to zlib: FHCRC, because zlib
// checks the header CRC-16 and libdeflate only skips it.
constexpr std::uint8_t kGzipFlagHeaderCrc = 0x02;

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread: restores open chunks on several threads, and
// allocating the decoder's tables for every chunk would cost more than small
// chunks take to inflate.
libdeflate_decompressor* threadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor;
  if (!decompressor) {
    decompressor.reset(libdeflate_alloc_decompressor());
    if (!decompressor) throw std::bad_alloc();
  }
  return decompressor.get();
}

}  // namespace

GzipResult gzipIfSmaller(ByteSpan plaintext) {
  // The smallest gzip stream is 20 bytes, so nothing that short can shrink.
  if (plaintext.size() <= 20) return {Bytes(plaintext.begin(), plaintext.end()), false};

  // Only a stream strictly shorter than the plaintext is kept, so the output
  // never needs more than size - 1 bytes: running out of room means "keep the
  // plaintext", and incompressible data costs no large second buffer.
  Bytes out(plaintext.size() - 1);
  Deflater zs;
  std::size_t inOffset = 0;
  std::size_t produced = 0;
  for (;;) {
    feed(zs.get(), plaintext, inOffset);
    if (produced == out.size()) return {Bytes(plaintext.begin(), plaintext.end()), false};
    std::size_t room = std::min(kMaxPiece, out.size() - produced);
    zs->next_out = out.data() + produced;
    zs->avail_out = static_cast<uInt>(room);
    int flush = (inOffset == plaintext.size()) ? Z_FINISH : Z_NO_FLUSH;
    int rc = deflate(zs.get(), flush);
    produced += room - zs->avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw StateError("GzipCompressor: deflate failed (" + std::to_string(rc) + ")");
    }
  }
  out.resize(produced);
  return {std::move(out), true};
}

std::optional<Bytes> gunzipBounded(ByteSpan data, std::size_t maxOutput) {
  Bytes out;
  const std::optional<std::size_t> length = gunzipBoundedInto(data, maxOutput, out);
  if (!length) return std::nullopt;
  out.resize(*length);
  return out;
}

std::optional<std::size_t> gunzipBoundedInto(ByteSpan data, std::size_t maxOutput, Bytes& out) {
  // Fast path: libdeflate decodes the whole stream in one call into a buffer
  // sized from the ISIZE trailer (the length modulo 2^32). A stream whose real
  // length differs from ISIZE fails libdeflate's own trailer check, and a
  // length of at least 2^32 leaves the buffer short; those and every other
  // case it cannot settle exactly as zlib would fall through to zlib.
  if (data.size() >= 20 && data[0] == 0x1f && data[1] == 0x8b && data[2] == 8 &&
      (data[3] & kGzipFlagHeaderCrc) == 0) {
    const std::uint8_t* tail = data.data() + data.size() - 4;
    const std::size_t isize = static_cast<std::size_t>(tail[0]) | static_cast<std::size_t>(tail[1]) << 8 |
                              static_cast<std::size_t>(tail[2]) << 16 | static_cast<std::size_t>(tail[3]) << 24;
    // The real length is at least ISIZE, so a larger ISIZE is over the bound
    // or invalid: refused either way, as zlib would.
    if (isize > maxOutput) return std::nullopt;
    if (isize / kMaxDeflateRatio <= data.size()) {
      // A buffer already large enough is written over; it only ever grows.
      if (out.size() < isize) out.resize(isize);
      std::uint8_t none = 0;  // an empty stream still needs a valid output pointer
      std::size_t consumed = 0;
      std::size_t produced = 0;
      libdeflate_result rc = libdeflate_gzip_decompress_ex(threadDecompressor(), data.data(), data.size(),
                                                           isize == 0 ? &none : out.data(), isize,
                                                           &consumed, &produced);
      if (rc == LIBDEFLATE_SUCCESS) {
        // Bytes after the first member's trailer (a second member, padding)
        // make the input something other than one complete gzip stream.
        if (consumed != data.size() || produced != isize) return std::nullopt;
        return isize;
      }
      if (rc == LIBDEFLATE_BAD_DATA) return std::nullopt;
      // LIBDEFLATE_INSUFFICIENT_SPACE: longer than ISIZE says; let zlib decide.
    }
  }
  std::optional<Bytes> decoded = gunzipBoundedZlib(data, maxOutput);
  if (!decoded) return std::nullopt;
  const std::size_t length = decoded->size();
  out = std::move(*decoded);
  return length;
}

std::optional<GzipMember> gunzipFirstMember(ByteSpan data, std::size_t maxOutput) {
  if (data.size() < 18 || data[0] != 0x1f || data[1] != 0x8b || data[2] != 8) return std::nullopt;
  Inflater zs;
  // Grown by doubling up to one byte past the bound, so a stream that would
  // pass it is caught without the bound ever being allocated up front.
  const std::size_t limit = maxOutput == SIZE_MAX ? SIZE_MAX : maxOutput + 1;
  Bytes out(std::min(limit, kInitialOutput));
  std::size_t inOffset = 0;
  std::size_t produced = 0;
  for (;;) {
    feed(zs.get(), data, inOffset);
    if (produced == out.size()) {
      if (out.size() >= limit) return std::nullopt;
      out.resize(std::min(limit, out.size() * 2));
    }
    zs->next_out = out.data() + produced;
    const std::size_t room = std::min(kMaxPiece, out.size() - produced);
    zs->avail_out = static_cast<uInt>(room);
    const int rc = inflate(zs.get(), Z_NO_FLUSH);
    produced += room - zs->avail_out;
    if (rc == Z_STREAM_END) break;
    if (produced > maxOutput) return std::nullopt;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && !(zs->avail_in == 0 && inOffset == data.size())) continue;
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    return std::nullopt;  // truncated, or not a valid member
  }
  if (produced > maxOutput) return std::nullopt;
  out.resize(produced);
  // zlib stops at the member's trailer: what it was handed and did not take
  // belongs to what follows.
  return GzipMember{std::move(out), inOffset - zs->avail_in};
}

namespace {

std::optional<Bytes> gunzipBoundedZlib(ByteSpan data, std::size_t maxOutput) {
  if (data.empty()) return std::nullopt;
  // One byte of room past the bound lets a stream that ends exactly at the
  // bound finish, while any stream that needs more is caught before it grows.
  const std::size_t limit = maxOutput == SIZE_MAX ? SIZE_MAX : maxOutput + 1;
  Inflater zs;
  Bytes out(std::min(limit, std::max(kInitialOutput, data.size() * 2)));
  std::size_t inOffset = 0;
  std::size_t produced = 0;
  for (;;) {
    feed(zs.get(), data, inOffset);
    if (produced == out.size()) {
      if (out.size() >= limit) return std::nullopt;  // would inflate past the bound
      out.resize(std::min(limit, out.size() * 2));
    }
    std::size_t room = std::min(kMaxPiece, out.size() - produced);
    zs->next_out = out.data() + produced;
    zs->avail_out = static_cast<uInt>(room);
    int rc = inflate(zs.get(), Z_NO_FLUSH);
    produced += room - zs->avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      // No progress: either the output is full (grown above) or the input ran
      // out before the stream ended, which is a truncated stream.
      if (zs->avail_in == 0 && inOffset == data.size()) return std::nullopt;
      continue;
    }
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    return std::nullopt;  // Z_DATA_ERROR (bad header, data or checksum), Z_NEED_DICT, ...
  }
  if (produced > maxOutput) return std::nullopt;
  // Exactly one stream: bytes after its trailer (a second member, padding)
  // make the input something other than one complete gzip stream.
  if (zs->avail_in != 0 || inOffset != data.size()) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace

}  // namespace corvane
