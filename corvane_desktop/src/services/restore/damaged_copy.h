#pragma once
// What a restore concludes from a stored copy of a chunk it could not use,
// and what it records about it. Every restore road (folder, zip) asks
// judgeUnusableCopy(), the one place the "record damage" decision is made:
//  - the pack's index does not match the pack (ChunkResolver::indexMisfits:
//    its records do not follow one another, which the set's next backup
//    rebuilds; or, checked before anything is recorded, the pack's own
//    bodies, each proven by its id, give another index: index_pack_check.h,
//    an index that names one id twice is always checked so): the failure
//    proves nothing about the pack, so nothing is recorded; an index the
//    bodies prove wrong is rebuilt from them by the restore itself (a
//    backup would not notice a record's length shortened or an id copied
//    onto another), and the error says so;
//  - content that does not hash to its id (IntegrityError), encrypted or not,
//    or a GCM tag that does not verify in a pack marked with a key tag the
//    restore's catalog was loaded for (the key is exactly the one the bodies
//    were sealed under, so the bytes are what changed): damaged. While a
//    rotation is open a restore holds both of its keys and tries both on
//    every body before it fails (the marker may not have moved with the
//    pack yet), so a body the other key opens is never condemned;
//  - the pack is there but ends before the chunk does (cut short, emptied),
//    also on a fresh read of the chunk's range: damaged, exactly as a hash
//    mismatch.
// A damaged copy is recorded on the destination (damaged_chunks.h), so the
// set's next backup stores the content again and every restore point that
// refers to it then reads the sound copy.
// A tag that fails in a pack of another key, or of none, may only mean a key
// this machine does not hold; that copy is never condemned. Neither is a
// pack that is missing altogether (backups already leave out packs that are
// not listed).
//
// One read proves nothing on its own: a byte flipped on the way (a flaky
// network, a proxy) fails the same checks while the stored copy is intact.
// confirmDamage() therefore reads the stored bytes again, by a fresh read,
// and asks judgeUnusableCopy() only about that read's failure.
//
// `dataKey` is the data key of an encrypted set (null for a plain one): the
// pack's bodies are proven with it when its index is checked. `storedAgain`:
// whether the words may promise that the set's next backup stores recorded
// content again (damaged_chunks.h).
//
// Any thread; blocks on the destination (a fresh read of the chunk, at most
// a length question or a short read of the pack, and one put; before a put,
// the pack's index, and the pack itself, read once or twice, only when the
// index's records do not span the pack exactly).

#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "services/catalog/chunk_resolver.h"
#include "services/storage/backup_backend.h"

namespace corvane {

bool provesCopyDamaged(const std::exception& error, const ChunkResolver& catalog, const std::string& packKey);

// The decision above for the copy of `chunkId` (64 lower-case hex digits) in
// `packKey`: `error` is what opening it raised, or null when the read came
// back without the chunk's bytes (the pack is missing or shorter). Returns
// the words to add to the file's error ("" when nothing is proven). Never
// raises. Callers with an `error` go through confirmDamage(), which reads
// the copy again first.
std::string judgeUnusableCopy(BackupBackend& backend, const ChunkResolver& catalog, const Bytes* dataKey,
                              const std::string& packKey, std::string_view chunkId, const std::exception* error,
                              bool storedAgain = true);

// judgeUnusableCopy() with a null error for every pack the catalog knows for
// the chunk: why no pack gave it (" — ..."), to follow the file's download
// error: that a pack ends before it (and the copy was recorded damaged), or
// what the catalog knows (ChunkResolver::unavailableDetail).
std::string judgeUnavailableChunk(BackupBackend& backend, const ChunkResolver& catalog, const Bytes* dataKey,
                                  std::string_view chunkId, bool storedAgain = true);

// Before a restore says that no index lists a chunk it needs: when one of
// `chunkIds` (lower-case ids; empty ones are passed over) is neither in the
// catalog nor recorded as damaged, every index of the set is read again,
// once per catalog (ChunkResolver::readIndexesAgain). True when they were,
// so the caller looks the chunks up again. Not while other threads use the
// catalog.
bool readIndexesAgainForUnlisted(ChunkResolver& catalog, std::span<const std::string_view> chunkIds);

struct DamageVerdict {
  // The fresh read opened: the first failure was a fault on the way
  // (logged); `again` has done the work.
  bool recovered = false;
  // Words for the file's error (judgeUnusableCopy() of the fresh read's
  // failure); empty when nothing is proven.
  std::string note;
};

// After `first`, a failure to open chunk `chunkId` read from `packKey`:
// when it would prove the copy damaged, runs `again`, which must read the
// same stored bytes by a new request (no cache, no earlier buffer) and open
// and use them, raising as the first attempt did. Only when that fails the
// same check is the copy recorded. A first failure that proves nothing, or a
// fresh read that fails otherwise (the destination could not be read),
// records nothing.
DamageVerdict confirmDamage(const std::exception& first, BackupBackend& backend, const ChunkResolver& catalog,
                            const Bytes* dataKey, const std::string& packKey, std::string_view chunkId,
                            const std::function<void()>& again, bool storedAgain = true);

}  // namespace corvane
