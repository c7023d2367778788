/*
 * Adds the lower-cased chunk ids named by a parsed manifest to a set the caller owns; the set is
 * never cleared here, so ids of several manifests can build up in it. The manifest's type picks
 * the path down to the entries, where one helper takes lists of hashes and another takes file
 * entries that carry single ids. A missing key or a value of the wrong kind becomes a null list on
 * the way down, so that branch drops out without raising.
 */
#include "services/housekeeping/manifest_references.h"

#include <cctype>

namespace corvane {

namespace {

std::string lower(std::string text) {
  // The cast to unsigned char matters where char is signed: tolower is undefined for negative
  // values other than EOF, and bytes above 127 would be negative.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value under `key` when `object` is a map and the value is a list.
const Json* listAt(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return nullptr;
  return &*it;
}

void addHashList(const Json& object, std::unordered_set<std::string>& references) {
  const Json* hashes = listAt(object, "chunk_hashes");
  if (!hashes) return;
  for (const auto& h : *hashes) {
    if (h.is_string() && !h.get_ref<const std::string&>().empty()) references.insert(lower(h.get<std::string>()));
  }
}

void addFileEntry(const Json& entry, std::unordered_set<std::string>& references) {
  if (!entry.is_object()) return;
  auto hash = entry.find("hash");
  if (hash != entry.end() && hash->is_string() && !hash->get_ref<const std::string&>().empty()) {
    references.insert(lower(hash->get<std::string>()));
  }
  auto key = entry.find("storage_key");
  if (key != entry.end() && key->is_string() && key->get_ref<const std::string&>().size() == 64) {
    references.insert(lower(key->get<std::string>()));
  }
}

}  // namespace

void collectChunkReferences(const Json& manifest, std::unordered_set<std::string>& references) {
  if (!manifest.is_object()) return;
  std::string type = "file";
  auto t = manifest.find("type");
  if (t != manifest.end() && !t->is_null()) {
    // A null type still counts as "file", but a type that is a number, list or object ends here
    // with nothing added.
    if (!t->is_string()) return;
    type = t->get<std::string>();
  }
  if (type == "file") {
    if (const Json* files = listAt(manifest, "files")) {
      for (const auto& entry : *files) addFileEntry(entry, references);
    }
  } else if (type == "hyperv") {
    if (const Json* vms = listAt(manifest, "vms")) {
      for (const auto& vm : *vms) {
        if (const Json* disks = listAt(vm, "disks")) {
          for (const auto& disk : *disks) addHashList(disk, references);
        }
      }
    }
  } else if (type == "sql") {
    if (const Json* databases = listAt(manifest, "databases")) {
      for (const auto& db : *databases) addHashList(db, references);
    }
  } else if (type == "bmr" || type == "sysstate") {
    if (const Json* files = listAt(manifest, "files")) {
      for (const auto& entry : *files) addHashList(entry, references);
    }
  }
}

}  // namespace corvane
