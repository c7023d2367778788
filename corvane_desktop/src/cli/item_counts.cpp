/*
 * Derives the text and the JSON form of a restore point's contents from one shared count, so the
 * two agree on the numbers.
 */
#include "cli/item_counts.h"

#include "services/catalog/manifest_numbers.h"

namespace corvane {

namespace {

struct PointCounts {
  std::int64_t items = 0;
  std::int64_t disks = 0;  // Hyper-V only
};

// `disks` stays 0 unless the point is Hyper-V, where fileCount() supplies the disks and the
// manifest's list the VMs.
PointCounts countsOf(const ManifestInfo& point) {
  PointCounts c;
  if (point.isHyperv()) {
    const Json& vms = manifestList(point.manifest, "vms");
    c.items = static_cast<std::int64_t>(vms.size());
    c.disks = point.fileCount();
  } else if (point.isSql()) {
    c.items = static_cast<std::int64_t>(manifestList(point.manifest, "databases").size());
  } else {
    c.items = point.fileCount();
  }
  return c;
}

// A point with no type is worded as a file backup.
std::string typeOf(const ManifestInfo& point) { return point.type.empty() ? "file" : point.type; }

}  // namespace

std::string itemNoun(const std::string& backupType, std::int64_t n) {
  // Only exactly 1 is singular, so zero reads "0 files"; an unknown type also falls through to
  // files.
  const bool one = n == 1;
  if (backupType == "hyperv") return one ? "VM" : "VMs";
  if (backupType == "sql") return one ? "database" : "databases";
  return one ? "file" : "files";
}

std::string itemCountText(const std::string& backupType, std::int64_t n) {
  return std::to_string(n) + " " + itemNoun(backupType, n);
}

std::string restorePointContents(const ManifestInfo& point) {
  const PointCounts c = countsOf(point);
  std::string text = itemCountText(typeOf(point), c.items);
  if (point.isHyperv()) text += ", " + std::to_string(c.disks) + (c.disks == 1 ? " disk" : " disks");
  return text;
}

Json restorePointContentsJson(const ManifestInfo& point) {
  const PointCounts c = countsOf(point);
  Json j = Json::object();
  j["item_count"] = c.items;
  // The kind stays plural whatever the count: one VM gives item_count 1 with "vms".
  j["item_kind"] = point.isHyperv() ? "vms" : point.isSql() ? "databases" : "files";
  if (point.isHyperv()) j["disk_count"] = c.disks;
  return j;
}

}  // namespace corvane
