/*
 * Builds the JSON record one Hyper-V run leaves on a destination and reads such records back: to
 * find the entry a new run continues, to walk a whole chain, or to name VMs known only by id.
 * Building works purely from what the run collected. The readers fetch through the backend, decode
 * a JSON object and open an encrypted body with the caller's encryptor before they look at its
 * fields. The prior lookup passes over what it cannot open, the name lookup also gets past failed
 * fetches, and the chain walk stops at the first entry it cannot use.
 */
#include "services/hyperv_backup/hyperv_manifest.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "services/backup/previous_manifest.h"
#include "services/catalog/point_identity.h"
#include "services/catalog/run_completeness.h"
#include "services/keys/encryption_manifest_fields.h"

namespace corvane {

using OrderedJson = nlohmann::ordered_json;

namespace {

// Parses without exceptions: bytes that are not JSON, and JSON that is not an object, such as []
// or 3, both give nullopt. Callers can therefore use find() and value() on the result without
// checking its type first.
std::optional<Json> decodeObject(const Bytes& bytes) {
  Json doc = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// A field that is present but null counts as no encryption, so such a manifest is read as it
// stands and needs no key.
bool hasBodyEncryption(const Json& doc) {
  auto it = doc.find("manifest_body_encryption");
  return it != doc.end() && !it->is_null();
}

}  // namespace

const char* backupKindName(BackupKind kind) { return kind == BackupKind::full ? "full" : "incremental"; }

std::string toString(BackupKind kind) { return std::string("BackupKind.") + backupKindName(kind); }

std::string hypervStoragePrefix(const std::string& userId, const std::string& setId) {
  return "users/" + userId + "/sets/" + setId + "/hyperv/chunks";
}

OrderedJson buildHypervManifest(const HypervManifestContent& c) {
  // Takes both the kind and a prior entry. With either lacking, the manifest is written as a full
  // with a null parent and index 0, so none is marked incremental without naming its parent. After
  // a prior with chainIndex 3 the new entry gets chain_index 4.
  const bool incremental = c.kind == BackupKind::incremental && c.prior.has_value();
  OrderedJson m;
  m["version"] = 2;
  m["hyperv_manifest_version"] = 3;
  m["type"] = "hyperv";
  m["backup_kind"] = incremental ? "incremental" : "full";
  m["parent_manifest_id"] = incremental ? OrderedJson(c.prior->manifestKey) : OrderedJson(nullptr);
  m["reference_checkpoint"] = "";
  m["chain_index"] = incremental ? c.prior->chainIndex + 1 : 0;
  m["backup_set_id"] = c.setId;
  m["backup_set_name"] = c.setName;
  m["user_id"] = c.userId;
  m["started_at"] = c.startedAt;
  m["completed_at"] = c.completedAt;
  if (c.runNumber) m[kRunNumberField] = *c.runNumber;
  m["destination_id"] = c.destinationId;
  m["storage_prefix"] = hypervStoragePrefix(c.userId, c.setId);
  // A VM that failed is named in the point's own record of its run.
  writeRunCompleteness(m, runCompletenessOf(c.files));
  OrderedJson vms = OrderedJson::array();
  for (std::size_t v = 0; v < c.vms.size(); ++v) {
    const HypervVmInfo& vm = c.vms[v];
    OrderedJson disks = OrderedJson::array();
    for (std::size_t d = 0; d < vm.disks.size(); ++d) {
      const HypervDiskInfo& disk = vm.disks[d];
      // The outer lists may be shorter than the VM or disk list, so both positions are checked
      // before indexing. No slot at all and an absent list end the same way: empty chunk_hashes
      // and a chunk_count of 0.
      const std::optional<std::vector<std::string>>* hashes =
          v < c.chunkHashes.size() && d < c.chunkHashes[v].size() ? &c.chunkHashes[v][d] : nullptr;
      const std::vector<std::string> list = hashes && hashes->has_value() ? **hashes : std::vector<std::string>{};
      std::int64_t size = disk.sizeBytes;
      // The bytes read win over the detected size, because the chunk list describes what was read:
      // a disk detected at 1000 bytes and read as 1200 is recorded with 1200.
      if (v < c.bytesRead.size() && d < c.bytesRead[v].size() && c.bytesRead[v][d]) size = *c.bytesRead[v][d];
      OrderedJson o;
      o["path"] = disk.path;
      o["relative_path"] = vm.name + "/" + disk.fileName();
      o["file_name"] = disk.fileName();
      o["controller"] = disk.controllerType + ":" + std::to_string(disk.controllerNumber) + ":" +
                        std::to_string(disk.controllerLocation);
      o["size_bytes"] = size;
      o["max_size_bytes"] = disk.maxSizeBytes;
      o["chunk_hashes"] = list;
      o["chunk_count"] = list.size();
      disks.push_back(std::move(o));
    }
    OrderedJson o;
    o["id"] = vm.id;
    o["name"] = vm.name;
    o["generation"] = vm.generation;
    o["state_at_backup"] = vm.state;
    o["processor_count"] = vm.processorCount;
    o["memory_mb"] = vm.memoryMb;
    o["disks"] = std::move(disks);
    vms.push_back(std::move(o));
  }
  m["vms"] = std::move(vms);
  OrderedJson files = OrderedJson::array();
  // Dumping and parsing again gives a value of the ordered type this array holds, whatever JSON
  // type the report returns.
  for (const FileReport& f : c.files) files.push_back(OrderedJson::parse(f.toReportJson().dump()));
  m["files"] = std::move(files);
  return m;
}

std::optional<HypervPriorManifest> loadPriorHypervManifest(BackupBackend& backend, const std::string& userId,
                                                           const std::string& setId, AesGcmEncryptor* encryptor) {
  const std::string prefix = manifestsPrefixFor(userId, setId);
  KeyListing listing = backend.listChecked(prefix);
  // A partial listing may lack the newest key, and the run would then continue an older entry, so
  // this raises rather than choose from what was listed.
  if (!listing.complete) throw StateError("cannot list " + prefix + ": " + listing.detail);
  std::vector<std::string> keys;
  for (const std::string& k : listing.keys) {
    if (k.ends_with(".json")) keys.push_back(k);
  }
  // "Newest" is the last key in text order, so the key names have to sort in the order of their
  // runs.
  std::sort(keys.begin(), keys.end());
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    std::optional<Bytes> bytes = backend.get(*it);  // a failed fetch raises
    if (!bytes) continue;
    std::optional<Json> doc = decodeObject(*bytes);
    if (!doc) continue;
    if (hasBodyEncryption(*doc)) {
      // Passing over an encrypted manifest means an older one that can be read may be returned in
      // its place.
      if (!encryptor) continue;
      try {
        doc = resolveManifestBody(*doc, encryptor);
      } catch (const std::exception&) {
        continue;
      }
      if (!doc->is_object()) continue;
    }
    if (doc->value("type", std::string()) != "hyperv") continue;
    // An incremental run on another point's manifest would chain onto the
    // wrong parent.
    if (std::optional<std::string> why = notThePointNamed(*it, *doc)) throw StateError(notThePointText(*it, *why));
    // An entry without chain_index keeps index 0, as the full that starts a chain has, so the run
    // continuing it writes 1. A fraction is cut toward zero: 2.9 gives 2.
    HypervPriorManifest prior{*it, 0};
    if (auto ci = doc->find("chain_index"); ci != doc->end()) {
      if (!ci->is_number()) throw FormatError("chain_index of " + *it + " is not a number");
      prior.chainIndex = static_cast<std::int64_t>(std::trunc(ci->get<double>()));
    }
    // Neither field goes into the result and an absent one is accepted, but a wrong type raises.
    // Unlike the skips above, this ends the search instead of moving on to an older manifest.
    for (const char* field : {"backup_kind", "reference_checkpoint"}) {
      if (auto f = doc->find(field); f != doc->end() && !f->is_string()) {
        throw FormatError(std::string(field) + " of " + *it + " is not text");
      }
    }
    return prior;
  }
  return std::nullopt;
}

// Reads from the newest manifest back and stops as soon as every asked id has a name, so the usual
// cost is a few fetches; with no ids asked, not even the listing is made.
std::map<std::string, std::string> knownVmNames(BackupBackend& backend, const std::string& userId,
                                                const std::string& setId, AesGcmEncryptor* encryptor,
                                                const std::vector<std::string>& vmIds) {
  std::map<std::string, std::string> names;
  if (vmIds.empty()) return names;
  KeyListing listing = backend.listGuarded(manifestsPrefixFor(userId, setId));
  std::vector<std::string> keys;
  for (const std::string& k : listing.keys) {
    if (k.ends_with(".json")) keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  std::size_t read = 0;
  for (auto it = keys.rbegin(); it != keys.rend() && read < kNameLookupManifests; ++it) {
    std::optional<Json> doc;
    try {
      std::optional<Bytes> bytes = backend.get(*it);
      if (bytes) doc = decodeObject(*bytes);
      if (doc && hasBodyEncryption(*doc)) {
        if (encryptor) {
          doc = resolveManifestBody(*doc, encryptor);
        } else {
          doc.reset();
        }
      }
    } catch (const std::exception&) {
      continue;
    }
    // A fetch or decryption that raised has already skipped this line and does not use up the
    // limit. A manifest that is gone, undecodable or of another type does.
    ++read;
    if (!doc || !doc->is_object() || doc->value("type", std::string()) != "hyperv") continue;
    auto vms = doc->find("vms");
    if (vms == doc->end() || !vms->is_array()) continue;
    for (const Json& vm : *vms) {
      if (!vm.is_object() || !vm.contains("id") || !vm["id"].is_string() || !vm.contains("name") ||
          !vm["name"].is_string() || vm["name"].get<std::string>().empty()) {
        continue;
      }
      const std::string id = vm["id"].get<std::string>();
      // emplace leaves an existing entry alone, so the newest name wins: if the newest manifest
      // calls an id "web2" and an older one "web", "web2" stays.
      if (std::find(vmIds.begin(), vmIds.end(), id) != vmIds.end()) names.emplace(id, vm["name"].get<std::string>());
    }
    if (names.size() == vmIds.size()) break;
  }
  return names;
}

// Collects entries from the leaf back to the full and reverses them at the end, so the order
// returned is the order in which they were made.
std::vector<ManifestInfo> loadHypervChain(BackupBackend& backend, const BackupSet& set,
                                          const HypervPriorManifest& prior, AesGcmEncryptor* encryptor) {
  std::vector<ManifestInfo> chain;
  std::string current = prior.manifestKey;
  int visited = 0;
  while (!current.empty()) {
    // Counted before the fetch: 14 entries are read and a 15th raises. Without the limit, parent
    // links that form a circle would keep this loop running for ever.
    if (++visited > 14) {
      throw StateError(
          "Hyper-V chain walk for synthetic-full exceeded safety limit 14 entries — manifest graph may be corrupted "
          "or cyclic.");
    }
    std::optional<Bytes> bytes = backend.get(current);
    if (!bytes) {
      throw StateError("Hyper-V chain entry \"" + current +
                       "\" referenced as parent but is missing from the backend — chain is broken.");
    }
    Json doc = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      throw StateError("Hyper-V chain entry \"" + current + "\" is not valid JSON: not a JSON object");
    }
    if (hasBodyEncryption(doc)) {
      if (!encryptor) {
        throw StateError("Hyper-V synthetic-full needs to walk an encrypted parent manifest \"" + current +
                         "\" but the local agent is not unlocked. Unlock encryption in Settings → Security and re-run.");
      }
      // The opened body replaces the document, so the fields read below and the copy kept in
      // ManifestInfo are the readable ones.
      doc = resolveManifestBody(doc, encryptor);
    }
    // Both helpers read this round's document by reference and raise FormatError naming the entry.
    // time() goes through text(), so an absent time and a malformed one give different messages.
    auto text = [&](const char* key) {
      auto it = doc.find(key);
      if (it == doc.end() || !it->is_string()) throw FormatError(std::string(key) + " missing in " + current);
      return it->get<std::string>();
    };
    auto time = [&](const char* key) {
      std::optional<IsoTime> t = IsoTime::parse(text(key));
      if (!t) throw FormatError(std::string(key) + " of " + current + " is not a time");
      return *t;
    };
    ManifestInfo info{.key = current,
                      .type = doc.value("type", std::string("hyperv")),
                      .backupSetId = text("backup_set_id"),
                      .backupSetName = text("backup_set_name"),
                      .destinationId = doc.value("destination_id", set.destinationId()),
                      .destination = "",
                      .backupSet = set,
                      .startedAt = time("started_at"),
                      .completedAt = time("completed_at"),
                      .files = {},
                      .includePaths = {},
                      .storagePrefix = doc.contains("storage_prefix") && doc["storage_prefix"].is_string()
                                           ? std::optional<std::string>(doc["storage_prefix"].get<std::string>())
                                           : std::nullopt,
                      .manifest = doc};
    chain.push_back(std::move(info));
    // An entry without backup_kind counts as a full and ends the walk. The check after the loop
    // uses the same default, so the two agree on what a root is.
    const std::string kind = doc.value("backup_kind", std::string("full"));
    if (kind == "full") break;
    auto parent = doc.find("parent_manifest_id");
    // A missing or null parent becomes an empty key, which ends the loop; the check below then
    // reports the chain as lacking its full.
    current = parent != doc.end() && parent->is_string() ? parent->get<std::string>() : std::string();
  }
  if (chain.empty()) return chain;
  if (chain.back().manifest.value("backup_kind", std::string("full")) != "full") {
    throw StateError(
        "Hyper-V synthetic-full chain root is not a full backup — chain walk terminated at an incremental with no "
        "parent. Manifest graph is broken.");
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

bool syntheticFullEnabled(const BackupSet& set) {
  const std::optional<Json>& meta = set.typeMetadata();
  if (!meta || !meta->is_object()) return true;
  auto it = meta->find("synthetic_full_on_chain_cap");
  if (it == meta->end()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    std::string lower = s;
    // Taking each character as unsigned char matters because tolower is undefined for negative
    // values, which plain char can hold for non-ASCII text. "FALSE" thus turns the setting off,
    // while "no" and an empty text leave it on.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return !(lower == "false" || s == "0");
  }
  return true;
}

}  // namespace corvane
