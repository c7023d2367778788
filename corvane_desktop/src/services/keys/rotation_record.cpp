/*
 * Converts the record of an open rotation to JSON and back, and finds which of its pairs matches
 * the wrapped key in use. Writing puts "rotated_at" in as null when there is no start time and
 * leaves "rewrapped" out when unset; reading accepts both forms. Reading also keeps absence apart
 * from damage: no file gives nullopt, while bad content raises FormatError.
 */
#include "services/keys/rotation_record.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/errors.h"
#include "platform/atomic_file.h"
#include "platform/owner_only.h"

namespace corvane {

std::filesystem::path rotationRecordPath(const std::filesystem::path& verifierPath) {
  return verifierPath.parent_path() / "dek-rotation.json";
}

std::vector<RotationRecord::Pair> RotationRecord::pairs() const {
  std::vector<Pair> out{Pair{previousWrapped, newWrapped}};
  if (rewrapped) out.push_back(*rewrapped);
  return out;
}

// Only the new half of a pair is compared. With a main pair {A1, B1} and a rewrapped pair {A2,
// B2}, an active B2 returns {A2, B2}, while an active A1 returns nullopt, because the key files
// then still name the previous key.
std::optional<RotationRecord::Pair> RotationRecord::pairFor(const Bytes& activeWrapped) const {
  for (const Pair& pair : pairs()) {
    if (constantTimeEquals(pair.newWrapped, activeWrapped)) return pair;
  }
  return std::nullopt;
}

std::optional<RotationRecord> readRotationRecord(const std::filesystem::path& path) {
  std::optional<Bytes> bytes;
  try {
    bytes = readFileIfExists(path);
  } catch (const FileSystemError& e) {
    // A folder that is not a folder holds no record; any other failure
    // leaves the question open and is raised.
    if (e.osError() == ENOTDIR) return std::nullopt;
    throw;
  }
  if (!bytes) return std::nullopt;
  // Bad JSON, a missing field and a value of the wrong type all end in the one catch below, which
  // adds the path.
  try {
    const auto json = nlohmann::json::parse(bytes->begin(), bytes->end());
    RotationRecord record;
    record.previousWrapped = base64Decode(json.at("previous_wrapped_b64").get<std::string>());
    record.newWrapped = base64Decode(json.at("new_wrapped_b64").get<std::string>());
    // The start time is optional: null or a value of another kind leaves it unset, whereas at()
    // makes both wrapped keys mandatory.
    if (json.contains("rotated_at") && json["rotated_at"].is_string()) {
      record.startedAt = json["rotated_at"].get<std::string>();
    }
    if (json.contains("rewrapped") && !json["rewrapped"].is_null()) {
      const auto& pair = json["rewrapped"];
      record.rewrapped = RotationRecord::Pair{base64Decode(pair.at("previous_wrapped_b64").get<std::string>()),
                                              base64Decode(pair.at("new_wrapped_b64").get<std::string>())};
    }
    return record;
  } catch (const std::exception& e) {
    throw FormatError("the record of the open key rotation (" + path.string() + ") is unreadable: " + e.what());
  }
}

void writeRotationRecord(const std::filesystem::path& path, const RotationRecord& record) {
  nlohmann::ordered_json json{{"previous_wrapped_b64", base64Encode(record.previousWrapped)},
                              {"new_wrapped_b64", base64Encode(record.newWrapped)},
                              {"rotated_at", record.startedAt ? nlohmann::ordered_json(*record.startedAt)
                                                              : nlohmann::ordered_json()}};
  if (record.rewrapped) {
    json["rewrapped"] = nlohmann::ordered_json{{"previous_wrapped_b64", base64Encode(record.rewrapped->previousWrapped)},
                                               {"new_wrapped_b64", base64Encode(record.rewrapped->newWrapped)}};
  }
  // The folder has to exist before the atomic write can place a file in it.
  createOwnerOnlyFolders(path.parent_path());
  writeFileAtomic(path, toBytes(json.dump()), 0600);
}

void removeRotationRecord(const std::filesystem::path& path) {
  std::error_code ec;
  // For a missing file remove() returns false and leaves ec clear, so only a real failure throws.
  std::filesystem::remove(path, ec);
  if (ec) throw FileSystemError("delete failed", path.string(), ec.value());
}

}  // namespace corvane
