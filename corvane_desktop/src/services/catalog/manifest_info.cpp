/*
 * Reads the file entries of a restore point and works out its item count, byte total and failed
 * state. Malformed entries keep their exception instead of ending the read. Counts of file points
 * come from the entries read, or from the manifest's head when the list was deferred; the other
 * types are counted from the manifest JSON on each call.
 */
#include "services/catalog/manifest_info.h"

#include "common/errors.h"
#include "services/catalog/manifest_numbers.h"

namespace corvane {

namespace {

std::int64_t sumOf(const Json& list, const char* key) {
  std::int64_t total = 0;
  for (const Json& entry : list) total += manifestInteger(entry, key);
  return total;
}

std::int64_t requiredInteger(const Json& entry, const std::string& key) {
  auto value = readOptionalInt(entry, key);
  if (!value) throw InvalidArgumentError(key, "missing");
  return *value;
}

// A count a file manifest's head holds beside the older fields (written by
// runs since counts were added): a whole number not below 0, else none.
std::optional<std::int64_t> headCount(const Json& manifest, const char* key) {
  if (!manifest.is_object()) return std::nullopt;
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned number above the signed 64-bit range turns negative in this conversion, so the
  // test below drops it too.
  const auto value = it->get<std::int64_t>();
  return value < 0 ? std::nullopt : std::optional<std::int64_t>(value);
}

// An entry's optional "mode"; never raises (an odd one is not recorded).
std::optional<std::uint32_t> modeOf(const Json& entry) {
  auto it = entry.find("mode");
  if (it == entry.end()) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values. The limit is checked
  // before narrowing: 4294967716 cut to 32 bits would become 420, which is a valid 0644.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value <= 07777 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value)) : std::nullopt;
  }
  if (it->is_number_integer()) return recordedFileMode(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> recordedFileMode(std::int64_t value) {
  // The limit is octal, 4095 in decimal. A value with file type bits, such as 0100644, is refused,
  // not masked.
  if (value < 0 || value > 07777) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

ManifestFile readManifestFile(const Json& entry) {
  ManifestFile file;
  // Read before the checks, so an entry that fails them still adds its size to the totals.
  file.size = manifestInteger(entry, "size");
  try {
    if (!entry.is_object()) throw InvalidArgumentError("files", "entry is not a map");
    file.relativePath = readRequiredText(entry, "relative_path");
    // Only checks that the size is there; the value was set above.
    requiredInteger(entry, "size");
    const std::string modifiedText = readRequiredText(entry, "modified_at");
    auto modifiedAt = IsoTime::parse(modifiedText);
    if (!modifiedAt) throw FormatError("modified_at is not a date-time: " + modifiedText);
    file.modifiedAt = *modifiedAt;
    // The hash must be present as text, though it is not kept.
    readRequiredText(entry, "hash");
    file.storageKey = readRequiredText(entry, "storage_key");
    file.mode = modeOf(entry);
  } catch (...) {
    // Fields read before the failure stay set: a missing modified_at leaves the path filled and
    // storageKey empty.
    file.problem = std::current_exception();
  }
  return file;
}

std::vector<ManifestFile> readManifestFiles(const Json& files) {
  std::vector<ManifestFile> out;
  if (!files.is_array()) return out;
  out.reserve(files.size());
  // Malformed entries keep their place, so positions match those in the manifest's list.
  for (const Json& entry : files) out.push_back(readManifestFile(entry));
  return out;
}

bool isFileListType(const std::string& type) {
  return type != "hyperv" && type != "sql" && type != "sysstate" && type != "bmr";
}

bool ManifestInfo::countsKnown() const {
  if (!isFileListType(type) || !fileListDeferred) return true;
  // Both are needed; one alone leaves the counts unknown.
  return headCount(manifest, "file_count") && headCount(manifest, "total_bytes");
}

// The values are used only while fileListDeferred is set, and a negative one reads back as absent.
void ManifestInfo::setCounts(std::int64_t fileCount, std::int64_t totalBytes) {
  manifest["file_count"] = fileCount;
  manifest["total_bytes"] = totalBytes;
}

std::int64_t ManifestInfo::fileCount() const {
  if (isHyperv()) {
    std::int64_t disks = 0;
    // Two VMs with 2 disks and 1 disk give 3.
    for (const Json& vm : manifestList(manifest, "vms")) disks += static_cast<std::int64_t>(manifestList(vm, "disks").size());
    return disks;
  }
  if (isSql()) return sumOf(manifestList(manifest, "databases"), "chunk_count");
  if (isSysstate() || isBmr()) return static_cast<std::int64_t>(manifestList(manifest, "files").size());
  if (fileListDeferred) {
    if (auto counted = headCount(manifest, "file_count")) return *counted;
  }
  // Also reached by a deferred point whose head has no usable count; the list is then empty and
  // gives 0.
  return static_cast<std::int64_t>(files.size());
}

std::int64_t ManifestInfo::totalBytes() const {
  if (isHyperv()) {
    std::int64_t total = 0;
    for (const Json& vm : manifestList(manifest, "vms")) total += sumOf(manifestList(vm, "disks"), "size_bytes");
    return total;
  }
  if (isSql()) return sumOf(manifestList(manifest, "databases"), "size_bytes");
  if (isSysstate() || isBmr()) return sumOf(manifestList(manifest, "files"), "size_bytes");
  if (fileListDeferred) {
    if (auto counted = headCount(manifest, "total_bytes")) return *counted;
  }
  std::int64_t total = 0;
  // Entries with a problem are included.
  for (const ManifestFile& file : files) total += file.size;
  return total;
}

std::optional<RunCompleteness> ManifestInfo::failedRun() const {
  std::optional<RunCompleteness> recorded = recordedRunCompleteness(manifest);
  // The manifest's own record of an incomplete run comes before the marker, since it may carry
  // details the marker lacks.
  if (recorded && !recorded->complete) return recorded;
  if (!markedIncomplete) return std::nullopt;
  // A run that failed after it stored its manifest: the manifest calls it
  // complete, the marker does not.
  RunCompleteness run = recorded.value_or(RunCompleteness{});
  // Needed because the copied record may say the run was complete.
  run.complete = false;
  return run;
}

}  // namespace corvane
