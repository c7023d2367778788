#pragma once
// What srvsim's tools read of the simulated host: the state folder
// ($CORVANE_HOST_ROOT), host.json, the SQL family's knobs, and the journal
// every call appends one line to.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace srvsim {

using Json = nlohmann::ordered_json;

// $CORVANE_HOST_ROOT; raises std::runtime_error when it is not set.
std::filesystem::path hostRoot();
// host.json (empty object when missing).
Json hostJson(const std::filesystem::path& root);
// sql/knobs.json (empty object when missing).
Json sqlKnobs(const std::filesystem::path& root);
void setSqlKnob(const std::filesystem::path& root, const std::string& name, const Json& value);

// The process environment as a map.
std::map<std::string, std::string> processEnvironment();

// Appends one line to journal.jsonl under its lock: time, program, tool,
// argv, working folder, environment keys (secret values as SHA-256
// digests), the state of standard input, plus `extra`.
void appendJournal(const std::filesystem::path& root, const std::string& tool, int argc, char** argv,
                   const Json& extra);

}  // namespace srvsim
