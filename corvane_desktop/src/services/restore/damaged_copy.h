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
// Pure; any thread.

#include <exception>
#include <string>

#include "services/catalog/chunk_resolver.h"

namespace corvane {

bool provesCopyDamaged(const std::exception& error, const ChunkResolver& catalog, const std::string& packKey);

}  // namespace corvane
