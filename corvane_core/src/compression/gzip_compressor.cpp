#include "compression/gzip_compressor.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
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

}  // namespace corvane
