#pragma once
// The key layout of one backup set on a destination, as every runner writes
// it: "users/<userId>/sets/<setId>/manifests/<runStartMs>.json" and
// "users/<userId>/sets/<setId>/packs/<runStartMs>.pack" / ".idx".
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

std::string manifestsPrefix(const std::string& userId, const std::string& setId);
std::string packsPrefix(const std::string& userId, const std::string& setId);

// Restore points whose run failed (an item left out, or the run itself
// failed after its manifest was stored) are marked by a small object
// "users/<userId>/sets/<setId>/incomplete/<manifest name>" beside the
// manifests folder, so retention does not count them among the points it
// keeps. Runs of this version record the same in the manifest itself
// (run_completeness.h), which no failure between two writes can lose; the
// marker stays for older versions' readers and for a run that fails after
// its manifest is stored. The marker of the manifest at `manifestKey`;
// empty when the key is not in a set's manifests folder.
std::string incompletePointsPrefix(const std::string& userId, const std::string& setId);
std::string incompletePointMarkerKey(const std::string& manifestKey);

bool endsWith(std::string_view text, std::string_view suffix);

// The run start (epoch milliseconds) that names a key "<...>/<digits><suffix>",
// or nothing when the last path segment is not decimal digits followed by the
// suffix (or does not fit in 63 bits).
std::optional<std::int64_t> runStartOfKey(std::string_view key, std::string_view suffix);

// Whether `key` names a restore point's manifest: its last segment is a run
// number followed by ".json", as every runner writes it. Any other ".json"
// in a manifests folder (a stray "zzz.json", a name of 22 digits) is no
// restore point: housekeeping and the backups pass it over, neither counting,
// reading nor deleting it.
bool isManifestKey(std::string_view key);

// The restore points of `expected` (manifest file names, "<n>.json": this
// machine's record of what it stored there) that a listing of the set's
// manifests (`listedKeys`) does not name, in name order.
std::vector<std::string> recordedPointsNotListed(const std::vector<std::string>& listedKeys,
                                                 const std::set<std::string>& expected);
// Why a sweep deletes nothing on such a listing: "the listing of <prefix>
// names <n> of the <m> restore points this machine stored there (missing:
// <first few names>), so nothing is deleted on its word".
std::string notListedText(const std::string& prefix, std::size_t expected, const std::vector<std::string>& missing);

}  // namespace corvane
