// Nine runs of two VMs (one off, one running with hvsim's writer changing
// its disk) for each schedule, full_only and incremental_chain with cap 7,
// with retention 4 and chunk collection between runs: every retained
// manifest, rebuilt from its own lists, equals the image of its run byte for
// byte (the file's hash for the off VM, the shadow's hash from the journal
// for the running one), and no run's log holds an ERROR line.
#include <gtest/gtest.h>

#include <fstream>

#include "services/housekeeping/chunk_garbage_collector.h"
#include "services/housekeeping/retention_pruner.h"
#include "services/hyperv_backup/hyperv_test_fixture.h"

namespace corvane::hyperv_testing {
namespace {

using winsim::hv::DiskSpec;
using winsim::hv::VmSpec;

class HypervChainTest : public HypervRunnerTest {};

TEST_F(HypervChainTest, NineRunsEachRetainedManifestRestoresItsOwnImage) {
  VmSpec off;
  off.disks = {DiskSpec{.fileName = "off.vhdx", .bytes = 512 * 1024, .seed = 21}};
  const std::string offId = addVm("cold", off);
  VmSpec live;
  live.state = 2;
  live.disks = {DiskSpec{.fileName = "live.vhdx", .bytes = 512 * 1024, .seed = 22}};
  const std::string liveId = addVm("live", live);
  const pid_t writer = startWriter(liveId);

  for (const char* schedule : {"full_only", "incremental_chain"}) {
    SCOPED_TRACE(schedule);
    const std::string setId = std::string("set-") + schedule;
    const BackupSet set(BackupSetFields{.id = setId,
                                       .name = schedule,
                                       .backupType = "hyperv",
                                       .typeMetadata = Json{{"backup_kind_schedule", schedule}, {"vm_ids", {offId, liveId}}},
                                       .destinationId = std::string("local_pc"),
                                       .destinationPath = store_->dest_.string()});
    // Manifest key → the disks' expected hashes by path.
    std::map<std::string, std::map<std::string, std::string>> expected;
    std::string previousKey;
    for (int run = 0; run < 9; ++run) {
      // New data on the off VM between runs.
      {
        std::fstream f(mapped("D:\\VMs\\cold\\off.vhdx"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>((run * 37 % 8) * 65536));
        const std::string block(65536, static_cast<char>('a' + run));
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      const std::size_t createsBefore = journalOf("diskshadow-create").size();
      HypervBackupRunner runner(kUser, set, store_->backend_, enumerate(), 7, 4, 2, options_);
      const RunnerResult r = runner.run(HypervBackupRunner::requestedKindFor(set));
      ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
      // The run reads its own earlier manifests without complaint.
      const std::string log = logText(r.logPath);
      EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << "run " << run << ":\n" << log;
      const auto creates = journalOf("diskshadow-create");
      ASSERT_EQ(creates.size(), createsBefore + 1);
      const Json m = manifest(r.manifestKey);
      if (std::string(schedule) == "full_only") {
        EXPECT_EQ(m["chain_index"], 0);
      } else if (run < 7) {
        EXPECT_EQ(m["chain_index"], run);
      } else {
        // Run 8 reached the cap: a synthetic full from run 7's lists, then
        // this capture as index 1; run 9 continues that chain.
        EXPECT_EQ(m["chain_index"], run - 6);
      }
      expected[r.manifestKey] = {
          {"D:\\VMs\\cold\\off.vhdx", sha256(mapped("D:\\VMs\\cold\\off.vhdx"))},
          {"D:\\VMs\\live\\live.vhdx", creates.back()["extras"]["files"]["D:\\VMs\\live\\live.vhdx"].get<std::string>()}};
      if (m["chain_index"] == 1 && m["parent_manifest_id"] != previousKey && !previousKey.empty()) {
        // The synthetic full holds the leaf's images.
        expected[m["parent_manifest_id"].get<std::string>()] = expected[previousKey];
      }
      previousKey = r.manifestKey;

      RetentionPruner::pruneManifests(*store_->backend_, 4, setId, kUser);
      GcOptions gc;
      gc.gracePeriod = std::chrono::milliseconds(0);
      ChunkGarbageCollector::sweep(*store_->backend_, setId, kUser, gc);

      const auto kept = store_->backend_->list(std::string("users/") + kUser + "/sets/" + setId + "/manifests/");
      EXPECT_LE(kept.size(), 4u);
      for (const std::string& k : kept) {
        ASSERT_TRUE(expected.count(k)) << k;
        const Json km = manifest(k);
        for (const Json& vm : km["vms"]) {
          for (const Json& d : vm["disks"]) {
            const std::string path = d["path"].get<std::string>();
            EXPECT_EQ(rebuiltSha(d, setId), expected[k][path]) << k << " " << path;
          }
        }
      }
    }
  }
  stopWriter(writer);
}

}  // namespace
}  // namespace corvane::hyperv_testing
