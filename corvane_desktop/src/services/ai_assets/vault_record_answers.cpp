/*
 * Takes the ids of the registered asset and the recorded snapshot out of the account's replies,
 * but only after the record in the reply has been compared with the request. Both paths run alike:
 * lift the record out of the reply, compare its text fields through differs, raise StateError
 * through anotherRequest at the first mismatch, and read the id last. A reply without the expected
 * object or id raises FormatError instead, which keeps a malformed answer apart from one that
 * belongs to another request.
 */
#include "services/ai_assets/vault_record_answers.h"

#include "common/errors.h"
#include "common/visible_text.h"

namespace corvane {

namespace {

// "" when the record's text `key` is `wanted`; else what it says instead.
std::string differs(const Json& record, const char* key, const std::string& wanted) {
  auto it = record.find(key);
  // The type test has to come before get_ref, which throws when the value is not a string.
  if (it != record.end() && it->is_string() && it->get_ref<const std::string&>() == wanted) return "";
  // A number or null under the key is reported as missing too, just like an absent key.
  const std::string said = it == record.end() || !it->is_string()
                               ? std::string(key) + " is missing"
                               : std::string(key) + " is \"" + shownServerText(it->get<std::string>(), 200) + "\"";
  return said + ", where \"" + oneLineText(wanted) + "\" was asked";
}

[[noreturn]] void anotherRequest(const std::string& what, const std::string& difference) {
  throw StateError("The account answered " + what + " with a record whose " + difference +
                   ": an answer to another request. Nothing of it was kept.");
}

}  // namespace

Json answerObject(const Json& reply, const char* key) {
  // A reply that is not an object skips the lookup and takes end(), so an array or null fails with
  // the same FormatError as an absent key.
  auto it = reply.is_object() ? reply.find(key) : reply.end();
  if (it == reply.end() || !it->is_object()) throw FormatError(std::string("reply has no \"") + key + "\" object");
  return *it;
}

std::string answerText(const Json& object, const char* key) {
  auto it = object.is_object() ? object.find(key) : object.end();
  if (it == object.end() || !it->is_string()) throw FormatError(std::string("reply has no text \"") + key + "\"");
  return it->get<std::string>();
}

std::string registeredAssetId(const Json& reply, const std::string& name, const std::string& provider) {
  const Json asset = answerObject(reply, "asset");
  const std::string what = "the registration of the asset \"" + oneLineText(name) + "\"";
  // The name is compared first, so when both fields differ the error speaks of the name alone.
  for (const auto& [key, wanted] : {std::pair<const char*, const std::string&>{"name", name}, {"provider", provider}}) {
    if (const std::string d = differs(asset, key, wanted); !d.empty()) anotherRequest(what, d);
  }
  return answerText(asset, "id");
}

std::string recordedSnapshotId(const Json& reply, const std::string& assetId, const std::string& versionLabel,
                               const std::vector<std::string>& chunkHashes) {
  const Json snapshot = answerObject(reply, "snapshot");
  const std::string what = "the record of the snapshot of " + oneLineText(versionLabel);
  for (const auto& [key, wanted] :
       {std::pair<const char*, const std::string&>{"asset_id", assetId}, {"version_label", versionLabel}}) {
    if (const std::string d = differs(snapshot, key, wanted); !d.empty()) anotherRequest(what, d);
  }
  auto list = snapshot.find("chunk_hashes");
  // Equal sizes are required before the loop, which indexes the list by the positions of
  // chunkHashes. With no chunks asked for, the record must still carry an empty array: an absent
  // list is a mismatch.
  bool same = list != snapshot.end() && list->is_array() && list->size() == chunkHashes.size();
  for (std::size_t i = 0; same && i < chunkHashes.size(); ++i) {
    // Compared position by position, so "b", "a" does not pass for "a", "b".
    same = (*list)[i].is_string() && (*list)[i].get_ref<const std::string&>() == chunkHashes[i];
  }
  if (!same) {
    anotherRequest(what, "chunk list is not the " + std::to_string(chunkHashes.size()) + " chunks stored");
  }
  return answerText(snapshot, "id");
}

}  // namespace corvane
