#pragma once
// Whether a restore's failure to open one stored chunk proves that stored
// copy damaged, so that it is recorded as such (damaged_chunks.h) and the
// set's next backup stores the content again:
//  - content that does not hash to its id (IntegrityError), encrypted or not;
//  - a GCM tag that does not verify in a pack marked with the key tag the
//    restore's catalog was loaded for: the key is exactly the one the bodies
//    were sealed under, so the bytes are what changed.
// A tag that fails in a pack of another key, or of none, may only mean a key
// this machine does not hold; that copy is never condemned.
//
// One read proves nothing on its own: a byte flipped on the way (a flaky
// network, a proxy) fails the same checks while the stored copy is intact.
// confirmDamage() therefore reads the stored bytes again, by a fresh read,
// and records the copy only when that read fails the same way.
//
// provesCopyDamaged is pure; confirmDamage blocks on the fresh read. Any
// thread.

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "services/catalog/chunk_resolver.h"
#include "services/storage/backup_backend.h"

namespace corvane {

bool provesCopyDamaged(const std::exception& error, const ChunkResolver& catalog, const std::string& packKey);

struct DamageVerdict {
  // The fresh read opened: the first failure was a fault on the way
  // (logged); `again` has done the work.
  bool recovered = false;
  // Words for the file's error: that the copy is recorded as damaged (or
  // that recording failed); empty when nothing was recorded.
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
                            const std::string& packKey, std::string_view chunkId, const std::function<void()>& again);

}  // namespace corvane
