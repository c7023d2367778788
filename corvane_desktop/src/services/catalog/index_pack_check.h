#pragma once
// Whether a pack's stored index tells the truth about the pack. An index
// whose records still follow one another from the pack's first body may
// still be damaged inside a record: a changed byte of a chunk id hides the
// chunk (no index lists it), a length raised past the pack's end sends a
// reader beyond the last byte. Either failure looks like a damaged pack to a
// reader that trusts the index, while the pack is byte-identical to what was
// stored. The pack settles it: its bodies are walked (pack_index_rebuild.h),
// each proven by its id (the SHA-256 of a plain body; the GCM tag and the
// hash of an encrypted one), and the index they prove is compared with the
// stored one:
//  - the walk places every body, up to the pack's last byte, and gives the
//    stored index: the index holds;
//  - it places every body and gives another index: the stored index is
//    damaged, and the walk's index is the one to store in its place;
//  - it stops before the pack's end (a body it cannot place: the pack is
//    damaged there, sealed under another key, or holds content the hints do
//    not name), also on a second walk from fresh reads: nothing is proven
//    either way.
// Besides what the caller's hints name, the walk looks for the chunk ids the
// stored index lists and for the lengths it gives (as they are, as an
// encrypted body's plaintext, and cut at the pack's end), so a pack whose
// content no manifest names any more is walked whole too.
//
// Any thread; blocks on the destination. Cost: the pack read once or twice,
// in order (pack_index_rebuild.h); memory a few of its largest bodies.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/bytes.h"
#include "common/errors.h"
#include "services/catalog/pack_index_rebuild.h"
#include "services/storage/backup_backend.h"

namespace corvane {

// The pack's own "it is not there", apart from reads that failed.
struct PackMissing : StateError {
  using StateError::StateError;
};

// The index of `packKey` rebuilt from fresh reads of the pack. Raises
// PackMissing when the pack is not there, and what the reads raise.
RebuiltPackIndex walkPackForIndex(BackupBackend& backend, const std::string& packKey, const PackRebuildHints& hints);

enum class IndexVerdict { holds, damaged, unproven };

struct IndexPackCheck {
  IndexVerdict verdict = IndexVerdict::unproven;
  // The index the pack proves: complete when `verdict` is damaged.
  RebuiltPackIndex proven;
  std::string detail;  // for the log
};

// The check above of `storedIdx` (the bytes of the pack's index as just
// read) against `packKey`. `hints` says what to look for beyond what the
// index itself names; its maxBodySize is raised to the index's lengths (up
// to 256 MiB). Never raises: a pack that cannot be read is unproven.
IndexPackCheck checkIndexAgainstPack(BackupBackend& backend, const std::string& packKey, ByteSpan storedIdx,
                                     PackRebuildHints hints);

}  // namespace corvane
