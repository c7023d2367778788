#pragma once
// PackKeyTag: which key the bodies of a pack were stored under, in a form
// that may be written into the store.
//
// Deduplication may only reuse a stored chunk whose body a restore of the new
// manifest can read: stored under the run's own data key when the run
// encrypts, stored in plaintext when it does not. A pack does not say which
// key its bodies use (a manifest does not either: after a data-key rotation a
// manifest is re-encrypted under the new key while the packs it points into
// stay under the old one). So every run that stores a pack also stores an
// empty key marker object beside it whose name carries the tag of the key its
// bodies were written under:
//
//   users/<userId>/sets/<setId>/packs/<packId>.key-<tag>
//
// where <tag> is "plain" for plaintext bodies, and otherwise the first 16
// bytes, in lower-case hex, of HMAC-SHA256(data key, "corvane pack key tag
// v1"). The tag names a key without revealing anything about it. A backup
// catalog only takes in packs that carry the marker of the run's own tag;
// packs without a marker (written before markers existed) are not reused, so
// their chunks are stored once more. Reading the tags costs nothing extra:
// the markers come with the listing the catalog makes anyway.
//
// Plain value; any thread. Computing a tag costs one HMAC.

#include <string>

#include "common/bytes.h"

namespace corvane {

class PackKeyTag {
 public:
  // Bodies stored without encryption.
  static PackKeyTag plaintext();
  // Bodies encrypted with this 32-byte data key. Raises InvalidArgumentError
  // ("dataKey") for a key of another length.
  static PackKeyTag forDataKey(ByteSpan dataKey);
  // The tag of a run: plaintext() without a key, forDataKey() with one.
  static PackKeyTag forRun(const Bytes* dataKey);

  // "plain" or 32 lower-case hex digits.
  const std::string& text() const { return text_; }
  bool isPlaintext() const;

  // The suffix of the marker's key: ".key-" + text().
  std::string markerSuffix() const;

  bool operator==(const PackKeyTag&) const = default;

 private:
  explicit PackKeyTag(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace corvane
