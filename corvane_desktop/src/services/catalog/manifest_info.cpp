#include "services/catalog/manifest_info.h"

#include "services/catalog/manifest_numbers.h"

namespace corvane {

namespace {

std::int64_t sumOf(const Json& list, const char* key) {
  std::int64_t total = 0;
  for (const Json& entry : list) total += manifestInteger(entry, key);
  return total;
}

}  // namespace

std::int64_t ManifestInfo::fileCount() const {
  if (isHyperv()) {
    std::int64_t disks = 0;
    for (const Json& vm : manifestList(manifest, "vms")) disks += static_cast<std::int64_t>(manifestList(vm, "disks").size());
    return disks;
  }
  if (isSql()) return sumOf(manifestList(manifest, "databases"), "chunk_count");
  if (isSysstate() || isBmr()) return static_cast<std::int64_t>(manifestList(manifest, "files").size());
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
  std::int64_t total = 0;
  for (const Json& file : files) total += manifestInteger(file, "size");
  return total;
}

}  // namespace corvane
