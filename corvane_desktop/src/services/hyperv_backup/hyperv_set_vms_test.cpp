// Which of a set's VMs a run backs up and which it reports gone.
#include "services/hyperv_backup/hyperv_set_vms.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

HypervVmInfo vm(const std::string& id, const std::string& name) { return HypervVmInfo{.id = id, .name = name}; }

// Keeps the order of the input, so comparing the result checks the order as well as the
// membership.
std::vector<std::string> idsOf(const std::vector<HypervVmInfo>& vms) {
  std::vector<std::string> out;
  for (const HypervVmInfo& v : vms) out.push_back(v.id);
  return out;
}

// The host lists c before a, so the set's a, b, c must give c, a; x, which the set does not list,
// stays out. The repeated b is reported once, by its id because there are no names. A "vm_names"
// that is not an array reads as no names, and empty metadata selects nothing rather than every VM.
TEST(SelectSetVms, FoundInTheHostsOrderMissingNamedFromTheSet) {
  const std::vector<HypervVmInfo> host = {vm("c", "gamma"), vm("a", "alpha"), vm("x", "other")};
  const struct {
    Json meta;
    std::vector<std::string> found;
    std::vector<std::string> missing;
    std::vector<std::string> missingIds;
  } cases[] = {
      {Json{{"vm_ids", {"a", "b", "c"}}, {"vm_names", {"alpha", "beta", "gamma"}}}, {"c", "a"}, {"beta"}, {"b"}},
      // No name at the gone VM's position: its id names it.
      {Json{{"vm_ids", {"a", "b", "d"}}, {"vm_names", {"alpha", "beta"}}}, {"a"}, {"beta", "d"}, {"b", "d"}},
      {Json{{"vm_ids", {"b", "b"}}}, {}, {"b"}, {"b"}},
      {Json{{"vm_ids", {"a"}}, {"vm_names", "not a list"}}, {"a"}, {}, {}},
      {Json::object(), {}, {}, {}},
  };
  for (const auto& c : cases) {
    // The rows carry no label, so the metadata itself tells which one failed.
    SCOPED_TRACE(c.meta.dump());
    const BackupSet set(BackupSetFields{.id = "s", .name = "VMs", .backupType = "hyperv", .typeMetadata = c.meta});
    const HypervSetVms got = selectSetVms(set, host);
    EXPECT_EQ(idsOf(got.found), c.found);
    EXPECT_EQ(got.missing, c.missing);
    EXPECT_EQ(got.missingIds, c.missingIds);
  }
  EXPECT_EQ(vmNotFoundMessage("db"), "VM \"db\" was not found on this host");
  EXPECT_EQ(vmDisappearedMessage("db"), "VM \"db\" disappeared during the backup");
}

}  // namespace
}  // namespace corvane
