// Reference-checkpoint clean-up against scripted listings on a fake clock:
// parent-first order by id, failed removals, the merge wait.
#include "services/hyperv/hyperv_checkpoint_cleanup.h"

#include <gtest/gtest.h>

#include "services/host/scripted_process_runner.h"

namespace corvane {
namespace {

// Carries the name filter of the listing script word for word, so a change to that filter has to
// be made here as well.
ProcessMatcher listing() {
  return toolCall("powershell.exe", "Where-Object { $_.Name -like 'Corvane-Reference-*' -or $_.Name -like 'Corvane-Selftest-*' }");
}
// Picks out the removal of one id, so that a test can make a single checkpoint fail.
ProcessMatcher removal(const std::string& id) {
  return toolCall("powershell.exe", "Get-VMSnapshot -Id '" + id + "' -ErrorAction Stop | Remove-VMSnapshot");
}

// Joins the JSON without escaping, so names must not contain quotes or backslashes. The defaults
// describe a root checkpoint on VM "web" with id "v1".
std::string entry(const std::string& name, const std::string& id, const std::string& parent = "",
                  const std::string& parentId = "", const std::string& vm = "web", const std::string& vmId = "v1") {
  return R"({"vm":")" + vm + R"(","name":")" + name + R"(","parent":")" + parent +
         R"(","created":"2026-01-01T00:00:00.0000000Z","id":")" + id + R"(","vm_id":")" + vmId +
         R"(","parent_id":")" + parentId + R"("})";
}

// C, A, B listed; C's parent is B, B's parent is A.
const std::string kCab = "[" + entry("Corvane-Reference-C", "c", "Corvane-Reference-B", "b") + "," +
                         entry("Corvane-Reference-A", "a") + "," +
                         entry("Corvane-Reference-B", "b", "Corvane-Reference-A", "a") + "]";

// Recovers the order of removals from the recorded scripts, taking the last argument of each call
// as the script; calls without the removal prefix, such as listings, are passed over.
std::vector<std::string> removedIds(const ScriptedProcessRunner& fake) {
  std::vector<std::string> ids;
  for (const auto& c : fake.calls()) {
    const std::string& s = c.args.back();
    auto at = s.find("Get-VMSnapshot -Id '");
    // The prefix is 20 characters long, so the id starts at `at + 20` and runs to the next quote.
    // For -Id 'b' that quote lies at `at + 21`, which leaves a length of 1.
    if (at != std::string::npos) ids.push_back(s.substr(at + 20, s.find('\'', at + 20) - at - 20));
  }
  return ids;
}

class Cleanup : public ::testing::Test {
 protected:
  ScriptedProcessRunner fake;
  FakeWaitClock clock;
  // `cleanup` keeps references to `fake` and `clock`, so both are declared before it: they are
  // constructed first and destroyed last.
  HypervCheckpointCleanup cleanup{fake, clock};
};

// The order C, A, B in the listing must become A, B, C both in the group and in the removal calls;
// a child must not be removed ahead of its parent.
TEST_F(Cleanup, ListsParentsFirstAndRemovesInThatOrder) {
  // The count of 1 uses this answer up on the first listing, so the poll after the removals gets
  // the empty one that follows.
  fake.answer(listing(), ProcessResult::exited(0, kCab + "\r\n"), 1);
  fake.answer(listing(), ProcessResult::exited(0, ""));
  fake.answer(toolCall("powershell.exe", "Remove-VMSnapshot"), ProcessResult::exited(0, ""));
  auto groups = cleanup.findReferenceCheckpoints(std::nullopt);
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::string> names;
  for (const auto& c : groups[0].checkpoints) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Corvane-Reference-A", "Corvane-Reference-B", "Corvane-Reference-C"}));
  auto result = cleanup.mergeAll(groups[0]);
  EXPECT_EQ(result.toString(), "CheckpointMergeResult(vm=web, found=3, merged=3, failed=0)");
  EXPECT_EQ(removedIds(fake), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(clock.sleeps(), 0);  // the first listing after shows none: no pause
  EXPECT_FALSE(result.mergesPending);
}

// Covers a refusal in the middle of the chain: the loop must still go on to "c" after "b" has
// failed.
TEST_F(Cleanup, OneFailedRemovalOfThreeIsCountedAndNotWaitedFor) {
  fake.answer(listing(), ProcessResult::exited(0, kCab), 1);
  // The answer for "b" comes ahead of the general removal answer, so only "b" is refused while "a"
  // and "c" are accepted.
  fake.answer(removal("b"), ProcessResult::exited(1, "", "Remove-VMSnapshot : The operation failed."));
  fake.answer(toolCall("powershell.exe", "Remove-VMSnapshot"), ProcessResult::exited(0, ""));
  // The refused checkpoint stays listed; the accepted ones are gone.
  fake.answer(listing(), ProcessResult::exited(0, entry("Corvane-Reference-B", "b", "", "")));
  auto groups = cleanup.findReferenceCheckpoints("web");
  auto result = cleanup.mergeAll(groups.at(0));
  EXPECT_EQ(result.found, 3);
  EXPECT_EQ(result.merged, 2);
  EXPECT_EQ(result.failed, 1);
  // The poll still lists "b", but only "a" and "c" are waited for, so the first poll ends the wait
  // with the clock at 0.
  EXPECT_EQ(clock.sleeps(), 0);
  EXPECT_EQ(clock.nowMs(), 0);
}

TEST_F(Cleanup, TheWaitListsEveryTwoSecondsUntilTheMergesAreDone) {
  // Of these three answers one serves findReferenceCheckpoints and two serve polls. The third poll
  // fails and the fourth finds nothing, which makes three pauses between four polls, or 6000 ms.
  fake.answer(listing(), ProcessResult::exited(0, entry("Corvane-Reference-A", "a")), 3);
  fake.answer(listing(), ProcessResult::exited(1, "", "Get-VMSnapshot : busy"), 1);  // a failed listing is not "done"
  fake.answer(listing(), ProcessResult::exited(0, "\r\n"));
  fake.answer(removal("a"), ProcessResult::exited(0, ""));
  auto groups = cleanup.findReferenceCheckpoints("web");
  auto result = cleanup.mergeAll(groups.at(0));
  EXPECT_EQ(result.merged, 1);
  EXPECT_FALSE(result.mergesPending);
  EXPECT_EQ(clock.sleeps(), 3);
  EXPECT_EQ(clock.nowMs(), 3 * HypervCheckpointCleanup::kMergePollMs);
}

TEST_F(Cleanup, TheWaitEndsAtItsDeadline) {
  // Without a count this answer serves every listing, so the accepted checkpoint never disappears
  // and only the deadline can end the wait.
  fake.answer(listing(), ProcessResult::exited(0, entry("Corvane-Reference-A", "a")));
  fake.answer(removal("a"), ProcessResult::exited(0, ""));
  auto result = cleanup.mergeAll(cleanup.findReferenceCheckpoints(std::nullopt).at(0));
  EXPECT_TRUE(result.mergesPending);
  EXPECT_LE(clock.nowMs(), HypervCheckpointCleanup::kMergeWaitMs);
  // The wait may stop up to one pause short, because the loop breaks before a pause that would
  // overrun; the accepted range is 298000 to 300000 ms.
  EXPECT_GE(clock.nowMs(), HypervCheckpointCleanup::kMergeWaitMs - HypervCheckpointCleanup::kMergePollMs);
}

// An empty group returns before the first PowerShell call, so not even a poll is recorded.
TEST_F(Cleanup, NothingToMergeRunsNothing) {
  auto result = cleanup.mergeAll(VmReferenceCheckpoints{"v1", "web", {}});
  EXPECT_EQ(result.toString(), "CheckpointMergeResult(vm=web, found=0, merged=0, failed=0)");
  EXPECT_TRUE(fake.calls().empty());
}

// Covers the three ways a listing can fail: a non-zero exit, output that is not JSON, and a
// process that did not start. Each answer is good for one call, so the next one added takes effect
// on the next listing.
TEST_F(Cleanup, AFailedListingRaisesInsteadOfFindingNone) {
  fake.answer(listing(), ProcessResult::exited(1, "", "Get-VMSnapshot : You do not have the required permission"), 1);
  EXPECT_THROW(cleanup.findReferenceCheckpoints(std::nullopt), HypervQueryError);
  fake.answer(listing(), ProcessResult::exited(0, "<html>"), 1);
  EXPECT_THROW(cleanup.findReferenceCheckpoints(std::nullopt), HypervQueryError);
  fake.answer(listing(), ProcessResult::notStarted("missing"), 1);
  EXPECT_THROW(cleanup.findReferenceCheckpoints(std::nullopt), HypervQueryError);
  // A successful call that prints null is a real empty result, in contrast to the three failures
  // above.
  fake.answer(listing(), ProcessResult::exited(0, "null"), 1);
  EXPECT_TRUE(cleanup.findReferenceCheckpoints(std::nullopt).empty());
}

// "x" and "y" share the VM name "web" but not the VM id. Grouping by name would give two groups
// instead of three, and a merge for one VM would then remove the other's checkpoints too.
TEST_F(Cleanup, GroupsByVmIdSoTwoVmsOfOneNameStayApart) {
  fake.answer(listing(), ProcessResult::exited(0, "[" + entry("Corvane-Reference-1", "x", "", "", "web", "v1") + "," +
                                                      entry("Corvane-Reference-2", "y", "", "", "web", "v2") + "," +
                                                      entry("Corvane-Reference-3", "z", "", "", "db", "v3") + "]"));
  auto groups = cleanup.findReferenceCheckpoints(std::nullopt);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].vmId, "v1");
  EXPECT_EQ(groups[1].vmId, "v2");
  EXPECT_EQ(groups[1].vmName, "web");
}

// In the first case R-2 pulls R-1 ahead of itself, while R-3 names a parent "u" that is not in the
// list and so keeps its place. In the second, keys made from names would fold both entries into
// one, hence the check for a size of 2. In the cycle, A is marked before B is visited, so B finds
// its parent already seen and is written first.
TEST(CheckpointOrder, ParentsByIdRootsAndCycles) {
  using RC = ReferenceCheckpoint;
  // Reduces the result to names so that whole orders can be compared in one expectation.
  auto names = [](const std::vector<RC>& v) {
    std::vector<std::string> out;
    for (const auto& c : v) out.push_back(c.name);
    return out;
  };
  // Parent not a reference checkpoint: a root, in its listed place.
  EXPECT_EQ(names(HypervCheckpointCleanup::topologicalOrder(
                {RC{"2", "R-2", "1", "R-1", ""}, RC{"3", "R-3", "u", "User", ""}, RC{"1", "R-1", "", "", ""}})),
            (std::vector<std::string>{"R-1", "R-2", "R-3"}));
  // Two checkpoints of one name are told apart by id.
  EXPECT_EQ(names(HypervCheckpointCleanup::topologicalOrder(
                {RC{"b", "Same", "a", "Same", ""}, RC{"a", "Same", "", "", ""}})).size(), 2u);
  // A cycle does not loop.
  EXPECT_EQ(names(HypervCheckpointCleanup::topologicalOrder({RC{"a", "A", "b", "B", ""}, RC{"b", "B", "a", "A", ""}})),
            (std::vector<std::string>{"B", "A"}));
}

}  // namespace
}  // namespace corvane
