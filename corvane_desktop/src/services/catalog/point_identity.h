#pragma once
// Whether a manifest read under a key is the restore point that key names.
// A point's key names its set and its run ("users/<u>/sets/<setId>/
// manifests/<n>.json"); its manifest records the same: "backup_set_id" and,
// from this version on, "run_number", the number its run named the point by
// when it built the manifest. A read answered with another manifest (a cache
// keyed on the path alone, a replaying proxy, a confused server) is well
// formed and often genuine, another point of the same set: taken for the
// point asked for, a restore of one version gives another's files, and the
// collection marks another point's chunks and deletes this one's.
//
// The key's number may lie past the recorded one: a run whose name was taken
// by another run (here or on another machine) moves on to the next free
// number, at most kRunNumberMoves times, after its manifest was built.
// Manifests of earlier versions record no number; only their set is checked.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

using Json = nlohmann::ordered_json;

// The manifest head key of the run's number.
inline constexpr const char* kRunNumberField = "run_number";
// How far past its recorded number a run's manifest may be named.
inline constexpr std::int64_t kRunNumberMoves = 1000;

// None when `manifest` (opened: an encrypted body decrypted) may be the
// point `key` names, or when `key` is not a manifest key of a set (nothing to
// check against); otherwise why not, in words for the user: "it is the
// manifest of set '<id>', not of '<id>'", "it is the manifest of run <r>, not
// of run <n>", "its run_number is not a number".
std::optional<std::string> notThePointNamed(std::string_view key, const Json& manifest);

// "restore point <key> was answered with another point's manifest (<why>)":
// the message every reader raises or logs for such a read.
std::string notThePointText(std::string_view key, const std::string& why);

}  // namespace corvane
