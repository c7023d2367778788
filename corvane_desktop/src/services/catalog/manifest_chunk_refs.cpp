/*
 * Gathers the chunk ids that a parsed manifest refers to into a set the caller owns. The
 * manifest's type picks which lists are walked, and each id passes through one helper that
 * lower-cases it before the insert. The set only grows, so one set can take the references of many
 * manifests, and an id named twice is held once.
 */
#include "services/catalog/manifest_chunk_refs.h"

#include <cctype>

#include "services/catalog/manifest_numbers.h"

namespace corvane {

namespace {

constexpr std::size_t kChunkIdLength = 64;

// Lowering makes "AB12" and "ab12" one entry. The cast to unsigned char matters because
// std::tolower is undefined for negative values other than EOF.
void addLowered(const std::string& id, std::unordered_set<std::string>& into) {
  std::string lowered = id;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  into.insert(std::move(lowered));
}

void addHashList(const Json& entry, std::unordered_set<std::string>& into) {
  for (const Json& hash : manifestList(entry, "chunk_hashes")) {
    if (hash.is_string() && !hash.get_ref<const std::string&>().empty()) addLowered(hash.get<std::string>(), into);
  }
}

void addFileEntries(const Json& manifest, std::unordered_set<std::string>& into) {
  for (const Json& file : manifestList(manifest, "files")) {
    if (!file.is_object()) continue;
    auto hash = file.find("hash");
    if (hash != file.end() && hash->is_string() && !hash->get_ref<const std::string&>().empty()) {
      addLowered(hash->get<std::string>(), into);
    }
    // Looked at whether or not a hash was found, so one entry can add two ids. Only the length is
    // tested, not that the characters are hex digits.
    auto storageKey = file.find("storage_key");
    if (storageKey != file.end() && storageKey->is_string() &&
        storageKey->get_ref<const std::string&>().size() == kChunkIdLength) {
      addLowered(storageKey->get<std::string>(), into);
    }
  }
}

}  // namespace

void collectManifestChunkIds(const Json& manifest, std::unordered_set<std::string>& into) {
  if (!manifest.is_object()) return;
  auto typeIt = manifest.find("type");
  if (typeIt == manifest.end() || typeIt->is_null()) return addFileEntries(manifest, into);
  // A type that is neither text nor null, such as a number, adds nothing.
  if (!typeIt->is_string()) return;
  const std::string& type = typeIt->get_ref<const std::string&>();
  if (type == "file") {
    addFileEntries(manifest, into);
  } else if (type == "hyperv") {
    for (const Json& vm : manifestList(manifest, "vms")) {
      for (const Json& disk : manifestList(vm, "disks")) addHashList(disk, into);
    }
  } else if (type == "sql") {
    for (const Json& database : manifestList(manifest, "databases")) addHashList(database, into);
  } else if (type == "bmr" || type == "sysstate") {
    for (const Json& file : manifestList(manifest, "files")) addHashList(file, into);
  }
}

std::unordered_set<std::string> manifestChunkIds(const Json& manifest) {
  std::unordered_set<std::string> ids;
  collectManifestChunkIds(manifest, ids);
  return ids;
}

}  // namespace corvane
