#pragma once
// The chunk ids a manifest references, by its top-level "type" (absent means
// "file"):
//   "file"            "files"[*]."hash" (any non-empty text) and
//                     "files"[*]."storage_key" (text of exactly 64 characters)
//   "hyperv"          "vms"[*]."disks"[*]."chunk_hashes"[*]
//   "sql"             "databases"[*]."chunk_hashes"[*]
//   "bmr", "sysstate" "files"[*]."chunk_hashes"[*]
//   anything else     nothing
// Hash lists contribute their non-empty texts. Every id is lower-cased.
// Elements of the wrong kind are skipped silently. The manifest must already
// be unwrapped from its encryption envelope.
// Pure; any thread; cost linear in the manifest.

#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace corvane {

using Json = nlohmann::ordered_json;

void collectChunkReferences(const Json& manifest, std::unordered_set<std::string>& references);

}  // namespace corvane
