#pragma once
// gzip-if-smaller for stored chunks, and the bounded decoder the restore side
// uses to tell a compressed body from a plain one.

#include <optional>

#include "common/bytes.h"

namespace corvane {

struct GzipResult {
  Bytes bytes;       // what to store
  bool compressed;   // true when `bytes` is a gzip stream
};

// gzip (RFC 1952) at level 6, window bits 15, memory level 8, default
// strategy; kept only when strictly shorter than the plaintext.
GzipResult gzipIfSmaller(ByteSpan plaintext);

// Decodes one complete gzip stream. Returns nothing when `data` is not a
// complete, valid gzip stream or when it would inflate beyond `maxOutput`
// bytes (a hostile body must not exhaust memory).
std::optional<Bytes> gunzipBounded(ByteSpan data, std::size_t maxOutput);

// gunzipBounded into a buffer the caller reuses from chunk to chunk (no
// allocation, and no fresh pages to fault in, once it is large enough).
// Returns the decoded length: the first that many bytes of `out` are the
// content, `out` may be longer (it is never shrunk). On nothing, the
// content of `out` is unspecified.
std::optional<std::size_t> gunzipBoundedInto(ByteSpan data, std::size_t maxOutput, Bytes& out);

// The gzip member at the start of `data`, which more bytes may follow (a
// pack's next body): its decoded bytes and how many bytes of `data` it took.
// Nothing when `data` does not begin with a complete, valid member that
// inflates to at most `maxOutput` bytes.
struct GzipMember {
  Bytes bytes;
  std::size_t length = 0;
};
std::optional<GzipMember> gunzipFirstMember(ByteSpan data, std::size_t maxOutput);

}  // namespace corvane
