#pragma once
// The chunk ids a manifest references, by its top-level "type" (absent means
// "file"). Every backup type stores its runs in the same pack store; the
// chunk garbage collection, the runner records and the data-key rotation
// read references the same way:
//
//   absent or "file"     "files"[*]: "hash" when a non-empty text, and
//                        "storage_key" when a text of exactly 64 characters
//   "hyperv"             "vms"[*]."disks"[*]."chunk_hashes"[*]
//   "sql"                "databases"[*]."chunk_hashes"[*]
//   "bmr", "sysstate"    "files"[*]."chunk_hashes"[*]
//   any other value      nothing
//
// Hash lists contribute every non-empty text. Every id taken is lower-cased.
// Entries of the wrong kind (a list element that is not a map, a value that
// is not a list, a non-text in a hash list) are skipped. A "type" of null
// counts as absent, so such a manifest protects its files' chunks.
// Pure functions; any thread; cost linear in the manifest's size.

#include <string>
#include <unordered_set>

#include "models/json_reading.h"

namespace corvane {

// Adds the manifest's references to `into`.
void collectManifestChunkIds(const Json& manifest, std::unordered_set<std::string>& into);
std::unordered_set<std::string> manifestChunkIds(const Json& manifest);

}  // namespace corvane
