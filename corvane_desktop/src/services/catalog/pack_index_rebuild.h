#pragma once
// Rebuilding a pack's index from the pack's own bytes, for an index that was
// lost or damaged. The pack records no lengths between its bodies
// (pack-format.md), so a body's end can only be found from the body itself:
//  - a gzip-compressed body is one gzip member, which ends itself: its id is
//    the SHA-256 of what it inflates to;
//  - a body stored as it is (its plaintext did not compress) ends where the
//    SHA-256 of the bytes from its start equals a chunk id the set's
//    manifests reference, looked for at the lengths the manifests record
//    (a file backup's sizes) and at every length up to the largest chunk
//    the chunker cuts (chunks whose length no manifest records);
//  - an encrypted body (IV, ciphertext, tag) carries no length; given the
//    data key it was sealed under, its plaintext is read ahead with the
//    cipher's counter stream (which does not depend on the body's length),
//    its end found there as above, and the body proven by its GCM tag at
//    that length. Without the key (or under another one) the walk stops at
//    the first body it cannot place.
// Every record of a rebuilt index is thus proven by a hash; bodies after the
// first that cannot be placed are left out (the walk cannot find where the
// next one starts), so the index may be partial, and says so.
//
// Any thread; blocks on `read`. Cost: the pack read once, in order, in
// blocks; one inflate per compressed body; for a body stored as it is, a
// SHA-256 finish at every length up to its own, so a pack of many
// incompressible bodies takes seconds. Memory: a few of the largest bodies.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "hashing/content_hasher.h"

namespace corvane {

struct RebuiltPackIndex {
  Bytes idx;                      // a complete index file of the bodies placed
  std::int64_t chunks = 0;        // records in it
  std::int64_t unplacedBytes = 0; // bytes after the last body placed; 0 when every body was
  bool complete() const { return unplacedBytes == 0; }
};

// What the set's manifests tell about the bodies to look for.
struct PackRebuildHints {
  // Whether a chunk id is one the set's manifests reference.
  std::function<bool(const Sha256Digest&)> referenced;
  // Plaintext lengths the manifests record, ascending, without repeats.
  std::vector<std::int64_t> knownLengths;
  // Lengths from 1 up to this one are all tried for a body stored as it is.
  std::int64_t probeEveryLengthUpTo = 0;
  // No body longer than this is looked for (it bounds the memory).
  std::int64_t maxBodySize = 0;
  // The 32-byte data key the bodies were sealed under; empty for a pack of
  // plain bodies.
  Bytes dataKey;
};

// Walks the bodies of a pack file of `packSize` bytes, header included,
// whose bytes `read(offset, length)` gives (exactly that many, or raises).
// Raises FormatError when the bytes are not a pack file (short, or a wrong
// magic), and what `read` raises.
using PackRangeReader = std::function<Bytes(std::int64_t offset, std::int64_t length)>;
RebuiltPackIndex rebuildPackIndex(std::int64_t packSize, const PackRangeReader& read, const PackRebuildHints& hints);

}  // namespace corvane
