/*
 * Runs backup sets over real folders in a scratch directory, usually with a lambda in place of the
 * runner, and checks what comes back and what is left on disk. A test builds a set and a
 * RunnerFactory, passes them to SetRunService::run through SetRunOptions, then judges the results,
 * the observer's events, the folders or the database. The options hold the factory by pointer and
 * the lambdas capture locals by reference, so both must outlive the run. Seeding and counting of
 * manifests use the fixed user "u" and set "set1", so a test that expects pruning has to keep both
 * ids. Merging, the worker count and the retention count are checked without a run.
 */
#include "services/jobs/set_run_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/errors.h"
#include "models/scratch_env_test_fixture.h"
#include "services/database/database_factory.h"
#include "services/host/scripted_process_runner.h"
#include "services/jobs/merged_result.h"
#include "services/database/local_db.h"
#include "services/housekeeping/backup_run_start.h"
#include "services/housekeeping/set_owner_record.h"
#include "runtime/run_log.h"
#include "services/storage/destination_presence.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Start and end are the same instant, so a test of merged times has to move them itself. The
// manifest key is only reported: nothing is stored under it, and counts of manifests on disk see
// the seeded ones alone.
RunnerResult okResult(std::int64_t files, std::int64_t bytes, std::string manifest, std::vector<FileReport> reports = {}) {
  const IsoTime now = IsoTime::localNow();
  return RunnerResult{.success = true,
                      .filesProcessed = files,
                      .bytesUploaded = bytes,
                      .manifestKey = std::move(manifest),
                      .startedAt = now,
                      .completedAt = now,
                      .files = std::move(reports)};
}

// An absent error is allowed on purpose: it stands for a runner that failed without saying why,
// which the merge has to put into words.
RunnerResult failResult(std::optional<std::string> error) {
  RunnerResult r = okResult(0, 0, "");
  r.success = false;
  r.errorMessage = std::move(error);
  return r;
}

// Path and status are the parts the tests look at; the other values are filler.
FileReport report(const std::string& path, FileStatus status) {
  return FileReport{path, 10, IsoTime::localNow(), std::nullopt, status};
}

// A factory whose "file" runner is the given function.
RunnerFactory scripted(RunOneFn fn) {
  // The factory knows the type "file" alone, which is also the type of a set that names none, so
  // sets from setOf find this runner. The lambda is called once per destination, and its captured
  // counters therefore count destinations run.
  RunnerFactory factory;
  factory.add(RunnerKind{.backupType = "file", .runOne = std::move(fn)});
  return factory;
}

// Records what the observer heard, in order.
class RecordingObserver : public SetRunObserver {
 public:
  // Starts, ends and clean-ups go into one list, so a single comparison checks both which calls
  // came and their order across destinations.
  std::vector<std::string> events;
  // The index counts from 0 and is written from 1: index 0 of 3 becomes "start 1/3".
  void destinationStarting(std::size_t i, std::size_t n, const DestinationRun& run) override {
    events.push_back("start " + std::to_string(i + 1) + "/" + std::to_string(n) + " " + run.label);
  }
  // succeeded() needs both no exception and a successful result, so a runner that raised and one
  // that returned a failure are both written as "failed".
  void destinationFinished(const DestinationRun& run) override {
    events.push_back(std::string(run.succeeded() ? "ok " : "failed ") + run.label);
  }
  void cleanupFinished(const DestinationRun& run, const CleanupReport&) override {
    events.push_back("cleanup " + run.label);
  }
};

// Gives each test a scratch environment and the desktop database factory, which run() needs
// because it opens the database itself rather than taking one in its options.
class SetRunServiceTest : public testing::ScratchEnvTest {
 protected:
  // The scratch environment comes first, so that the database factory is installed only once there
  // is a place of the test's own to work in.
  void SetUp() override {
    ScratchEnvTest::SetUp();
    installDesktopDatabaseFactory();
  }
  // Undone in the reverse order of SetUp: the process-wide factory is removed before the scratch
  // environment goes, and no later test inherits it.
  void TearDown() override {
    installDatabaseFactory(nullptr);
    ScratchEnvTest::TearDown();
  }

  // An existing folder is no error here, so asking for the same name twice gives the same path and
  // keeps its contents.
  std::string folder(const std::string& name) {
    fs::path p = scratch() / name;
    fs::create_directories(p);
    return p.string();
  }

  // The id "set1" is part of the manifest keys used by seedManifests and manifestCount; changing
  // it here alone would leave retention with nothing to find.
  BackupSet setOf(std::vector<DestinationConfig> destinations, std::optional<Json> meta = std::nullopt) {
    return BackupSet({.id = "set1", .name = "Docs", .typeMetadata = std::move(meta),
                      .includePaths = {"/src"}, .destinations = std::move(destinations)});
  }

  // Writes manifests named by run start so pruning has something to keep or delete.
  void seedManifests(const std::string& root, std::initializer_list<std::int64_t> runs) {
    // Each number becomes a manifest name, so 1000 is stored as 1000.json. The body lists no files
    // and so refers to no stored data. A failed ASSERT leaves only this helper, not the test that
    // called it.
    LocalBackend backend(root, "Local PC");
    for (std::int64_t ms : runs) {
      const std::string body = R"({"files":[]})";
      ASSERT_TRUE(backend.put("users/u/sets/set1/manifests/" + std::to_string(ms) + ".json",
                              ByteSpan(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
    }
  }

  // A new backend lists the folder afresh, so the count is what is really on disk and not what the
  // run reported.
  std::size_t manifestCount(const std::string& root) {
    LocalBackend backend(root, "Local PC");
    return backend.list("users/u/sets/set1/manifests/").size();
  }
};

// Three folders, of which the second raises. The third holds three seeded points and the set keeps
// two, so its clean-up must delete exactly one, which shows that a failure in between neither
// stops the run nor the later retention.
TEST_F(SetRunServiceTest, AFailingDestinationDoesNotStopTheNextOneWhichIsStillCleanedUp) {
  const std::string a = folder("a"), b = folder("b"), c = folder("c");
  seedManifests(c, {1000, 2000, 3000});
  BackupSet set = setOf({DestinationConfig(BackupDestination::localPc, a),
                         DestinationConfig(BackupDestination::localPc, b),
                         DestinationConfig(BackupDestination::localPc, c)},
                        Json{{"retain_versions", 2}});
  SetRunOptions options;
  options.userId = "u";
  // Shared with the lambda by reference: the value is 1 for a, 2 for b and 3 for c, so only b
  // raises.
  int call = 0;
  RunnerFactory runners = scripted([&](const RunnerRequest& request, std::shared_ptr<BackupBackend>) -> RunnerResult {
    EXPECT_EQ(request.userId, "u");
    EXPECT_EQ(request.parallelism, 1);
    if (++call == 2) throw StateError("disk on fire");
    return okResult(5, 100, "m" + std::to_string(call), {report("x", FileStatus::newFile)});
  });
  options.runners = &runners;
  RecordingObserver observer;
  SetRunResult result = SetRunService::run(set, options, &observer);

  ASSERT_EQ(result.destinations.size(), 3u);
  EXPECT_EQ(result.failedDestinations(), 1);
  // The exception itself is kept beside the failed result, and the absence of a clean-up report
  // shows that nothing was deleted from a destination that got no new point.
  EXPECT_TRUE(result.destinations[1].error);
  EXPECT_FALSE(result.destinations[1].cleanup);
  ASSERT_TRUE(result.destinations[2].cleanup);
  ASSERT_TRUE(result.destinations[2].cleanup->prune);
  EXPECT_EQ(result.destinations[2].cleanup->prune->deleted, 1);
  EXPECT_EQ(manifestCount(c), 2u);
  // The text is put together from the count of failures, the label with its path, and the
  // exception's own message.
  EXPECT_EQ(result.merged.errorMessage.value_or(""),
            "Failed for 1 of 3 destinations: Local PC (" + b + "): disk on fire");
  // No "cleanup" line follows the failed b, and a is cleaned up before b starts: the clean-up
  // belongs to its destination and is not gathered at the end of the run.
  EXPECT_EQ(observer.events, (std::vector<std::string>{
                                 "start 1/3 Local PC (" + a + ")", "ok Local PC (" + a + ")", "cleanup Local PC (" + a + ")",
                                 "start 2/3 Local PC (" + b + ")", "failed Local PC (" + b + ")",
                                 "start 3/3 Local PC (" + c + ")", "ok Local PC (" + c + ")",
                                 "cleanup Local PC (" + c + ")"}));
}

// The same set is run under both settings of buildFailureEndsRun. The destination that cannot be
// built stands in the middle, so the number of runner calls tells whether the last one was still
// reached.
TEST_F(SetRunServiceTest, AnUnbuildableDestinationEndsTheRunOrFailsOnlyItselfByOption) {
  const std::string a = folder("a"), b = folder("b");
  BackupSet set = setOf({DestinationConfig(BackupDestination::localPc, a),
                         DestinationConfig(BackupDestination::networkPc),  // no share path
                         DestinationConfig(BackupDestination::localPc, b)});
  SetRunOptions options;
  options.userId = "u";
  int runs = 0;
  RunnerFactory runners = scripted([&](auto&&...) {
    ++runs;
    return okResult(1, 1, "m");
  });
  options.runners = &runners;
  // FAIL returns from the test, so the lines below are reached only after the expected exception.
  // Another exception type is not caught and fails the test.
  try {
    SetRunService::run(set, options);
    FAIL() << "expected the build failure to end the run";
  } catch (const InvalidArgumentError& e) {
    EXPECT_STREQ(e.what(), "Network PC destination requires a share path");
  }
  // Only a ran: destinations are built one at a time, so the build error came after the first one
  // was done and before the last one began.
  EXPECT_EQ(runs, 1);

  // The counter is set back because the lambda still refers to it; a and b then give 2.
  runs = 0;
  options.buildFailureEndsRun = false;
  SetRunResult result = SetRunService::run(set, options);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(result.failedDestinations(), 1);
  // The label is the bare name here, since a destination without a path has none to show in
  // brackets.
  EXPECT_EQ(result.destinations[1].result.errorMessage.value_or(""),
            "Network PC: Network PC destination requires a share path");
}

TEST_F(SetRunServiceTest, FailedFilesOfSuccessfulRunsAreCountedAndACancelledRunStops) {
  const std::string a = folder("a"), b = folder("b");
  BackupSet set = setOf({DestinationConfig(BackupDestination::localPc, a),
                         DestinationConfig(BackupDestination::localPc, b)});
  SetRunOptions options;
  options.userId = "u";
  RunnerFactory runners = scripted([&](auto&&...) {
    return okResult(2, 1, "m", {report("a", FileStatus::newFile), report("b", FileStatus::failed),
                                report("c", FileStatus::failed)});
  });
  options.runners = &runners;
  SetRunResult result = SetRunService::run(set, options);
  // Failed files do not make a destination failed. Each of the two runs reports two failed files
  // and one new one, so the sum is 2 x 2 = 4 while failedDestinations() stays 0.
  EXPECT_EQ(result.failedDestinations(), 0);
  EXPECT_EQ(result.failedFiles(), 4);

  CancellationToken token;
  options.cancelToken = token;
  int runs = 0;
  // The runner cancels the token and raises the matching exception, as a cancelled backup does.
  // Unlike an ordinary failure, this must keep the second destination from running, and the result
  // lists only the one that was started.
  RunnerFactory cancelling = scripted([&](auto&&...) -> RunnerResult {
    ++runs;
    token.cancel();
    throw BackupCancelledException();
  });
  options.runners = &cancelling;
  result = SetRunService::run(set, options);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(result.destinations.size(), 1u);
}

// One place named twice is one destination: the later naming is left out of
// the run, whatever kind or spelling it has; places that differ stay.
TEST_F(SetRunServiceTest, OnePlaceNamedTwiceIsOneDestination) {
  const std::string a = folder("a"), b = folder("b");
  // The link has a name of its own but leads to a, so comparing path text alone would take the two
  // for different places.
  fs::create_directory_symlink(a, scratch() / "link-to-a");
  // Only bucket and prefix vary, with endpoint and keys held equal, so a difference in the outcome
  // comes from one of those two.
  auto s3 = [](const std::string& bucket, const std::string& prefix) {
    return DestinationConfig(BackupDestination::s3Compatible, std::nullopt,
                             Json{{"endpoint", "http://127.0.0.1:9000"}, {"bucket", bucket}, {"prefix", prefix},
                                  {"access_key", "k"}, {"secret_key", "s"}});
  };
  struct Case {
    const char* label;
    DestinationConfig second;
    bool samePlace;
  };
  const std::vector<Case> cases = {
      {"trailing slash", DestinationConfig(BackupDestination::localPc, a + "/"), true},
      {"dot-dot", DestinationConfig(BackupDestination::localPc, b + "/../a"), true},
      {"a link to it", DestinationConfig(BackupDestination::localPc, (scratch() / "link-to-a").string()), true},
      {"Network PC on its path", DestinationConfig(BackupDestination::networkPc, a), true},
      {"another folder", DestinationConfig(BackupDestination::localPc, b), false},
  };
  // The plain folder a always comes first and the other naming second. One destination left means
  // the pair was seen as one place, two that both were kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const BackupSet set = setOf({DestinationConfig(BackupDestination::localPc, a), c.second});
    EXPECT_EQ(SetRunService::oneDestinationPerPlace(set).destinations().size(), c.samePlace ? 1u : 2u);
  }
  // Compared with bucket "bkt" and prefix "p": slashes around the prefix make no difference, while
  // another prefix or another bucket is another place.
  const std::vector<std::pair<DestinationConfig, bool>> clouds = {
      {s3("bkt", "/p/"), true}, {s3("bkt", "q"), false}, {s3("other", "p"), false}};
  for (const auto& [second, same] : clouds) {
    const BackupSet set = setOf({s3("bkt", "p"), second});
    EXPECT_EQ(SetRunService::oneDestinationPerPlace(set).destinations().size(), same ? 1u : 2u)
        << second.cloudConfig()->dump();
  }
}

// The destination has no share path and would raise InvalidArgumentError if it were built. Getting
// StateError instead proves that the runner is looked up first. No factory is given, so the
// default one is asked.
TEST_F(SetRunServiceTest, ATypeWithoutARunnerFailsBeforeAnythingIsBuilt) {
  BackupSet set({.id = "set1", .name = "Db", .backupType = "tape",
                 .destinations = {DestinationConfig(BackupDestination::networkPc)}});
  SetRunOptions options;
  try {
    SetRunService::run(set, options);
    FAIL() << "expected the missing runner to refuse the run";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "No runner for backup type tape");
  }
}

// The middle destination has no settings and cannot be built, so the runner is given two targets
// out of three. What it returns must be matched to the right destinations, and the failed one must
// keep its place in the result.
TEST_F(SetRunServiceTest, ARunnerOfEveryDestinationGetsAllBackendsOnceAndEachSuccessIsCleanedUp) {
  const std::string a = folder("a"), c = folder("c");
  seedManifests(c, {1000, 2000, 3000});
  BackupSet set({.id = "set1", .name = "Db", .backupType = "sql", .typeMetadata = Json{{"retain_versions", 1}},
                 .destinations = {DestinationConfig(BackupDestination::localPc, a),
                                  DestinationConfig(BackupDestination::s3Compatible),  // no settings
                                  DestinationConfig(BackupDestination::localPc, c)}});
  // Filled by hand, because scripted() makes a runner for one destination at a time and this one
  // sets runAll.
  RunnerFactory runners;
  int calls = 0;
  std::vector<std::size_t> indexes;
  std::vector<int> streams;
  runners.add(RunnerKind{.backupType = "sql",
                         .runAll = [&](const RunnerRequest& request, const std::vector<DestinationTarget>& targets) {
                           ++calls;
                           EXPECT_EQ(request.set->id(), "set1");
                           for (const auto& t : targets) {
                             indexes.push_back(t.index);
                             streams.push_back(t.streamConcurrency);
                             RunnerProgress progress;
                             progress.phase = "uploading";
                             // The callback has to be usable from inside the runner.
                             // RecordingObserver does not override progress(), so the call leaves
                             // no event.
                             t.onProgress(progress);
                           }
                           // Results go by position among the targets, not by index in the set:
                           // the second one belongs to destination 2, as destination 1 was never
                           // handed over.
                           return std::vector<RunnerResult>{okResult(1, 10, "m1"), okResult(1, 10, "m3")};
                         }});
  SetRunOptions options;
  options.userId = "u";
  options.runners = &runners;
  options.buildFailureEndsRun = false;
  options.performanceMode = true;
  RecordingObserver observer;
  SetRunResult result = SetRunService::run(set, options, &observer);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 2}));
  // With performanceMode on, each of the two targets is given 16 streams.
  EXPECT_EQ(streams, (std::vector<int>{16, 16}));
  ASSERT_EQ(result.destinations.size(), 3u);
  EXPECT_TRUE(result.destinations[0].succeeded());
  EXPECT_FALSE(result.destinations[1].succeeded());
  EXPECT_TRUE(result.destinations[2].succeeded());
  ASSERT_TRUE(result.destinations[2].cleanup && result.destinations[2].cleanup->prune);
  // The set keeps one point and c was seeded with three, so two go.
  EXPECT_EQ(result.destinations[2].cleanup->prune->deleted, 2);
  // rfind with position 0 finds a match only at the very start, so this checks the beginning of
  // the message and leaves the reason after it open.
  EXPECT_EQ(result.merged.errorMessage.value_or("").rfind("Failed for 1 of 3 destinations: S3-Compatible", 0), 0u);
}

// The refusal concerns the collection alone: pruning has run and left its result, while gc stays
// absent.
TEST_F(SetRunServiceTest, CollectionIsSkippedWhenTheRunMayNoLongerCollect) {
  const std::string a = folder("a");
  BackupSet set = setOf({DestinationConfig(BackupDestination::localPc, a)});
  RunnerFactory runners = scripted([&](auto&&...) { return okResult(1, 1, "m"); });
  SetRunOptions options;
  options.userId = "u";
  options.runners = &runners;
  options.mayCollect = [] { return false; };
  SetRunResult result = SetRunService::run(set, options);
  ASSERT_TRUE(result.destinations[0].cleanup);
  EXPECT_TRUE(result.destinations[0].cleanup->prune);
  EXPECT_FALSE(result.destinations[0].cleanup->gc);
}

// An empty list is a failure and not an empty success, so a set without destinations can never
// pass for backed up.
TEST(MergeRunnerResults, FollowsTheMergeRules) {
  EXPECT_EQ(mergeRunnerResults({}).errorMessage.value_or(""), "No destinations configured");
  EXPECT_FALSE(mergeRunnerResults({}).success);

  RunnerResult first = okResult(7, 100, "k1", {report("a", FileStatus::newFile)});
  first.logPath = "log1";
  RunnerResult second = okResult(9, 50, "k2", {report("b", FileStatus::modified)});
  // The second result starts 5 seconds earlier and ends 5 seconds later than the first, so the
  // merged span must take both ends from it, although the manifest key and log path come from the
  // first.
  second.startedAt = IsoTime::local(first.startedAt.time - std::chrono::seconds(5));
  second.completedAt = IsoTime::local(first.completedAt.time + std::chrono::seconds(5));
  RunnerResult merged = mergeRunnerResults({first, second});
  EXPECT_TRUE(merged.success);
  // Files are not added up: 7 and 9 give 9, since destinations of a set receive the same files.
  // Bytes are added, 100 + 50 = 150, as each upload really took place.
  EXPECT_EQ(merged.filesProcessed, 9);
  EXPECT_EQ(merged.bytesUploaded, 150);
  EXPECT_EQ(merged.manifestKey, "k1");
  EXPECT_EQ(merged.logPath, "log1");
  EXPECT_EQ(merged.startedAt, second.startedAt);
  EXPECT_EQ(merged.completedAt, second.completedAt);
  ASSERT_EQ(merged.files.size(), 2u);
  EXPECT_EQ(merged.files[1].path, "b");
  EXPECT_FALSE(merged.errorMessage);

  // The messages keep the order of the destinations, and the failure without a text appears as
  // "unknown error" so that the count of 2 and the list agree.
  merged = mergeRunnerResults({failResult("x broke"), first, failResult(std::nullopt)});
  EXPECT_FALSE(merged.success);
  EXPECT_EQ(merged.errorMessage.value_or(""), "Failed for 2 of 3 destinations: x broke; unknown error");

  // A destination that stored its point but warned keeps its warning in the
  // merged result (the job row's text); a plain note does not count.
  RunnerResult warned = okResult(9, 50, "k2");
  warned.warning = true;
  warned.errorMessage = "earlier points under an earlier key.";
  RunnerResult noted = okResult(1, 0, "k3");
  noted.errorMessage = "No files to backup";
  merged = mergeRunnerResults({first, warned, noted});
  EXPECT_TRUE(merged.success);
  EXPECT_TRUE(merged.warning);
  EXPECT_EQ(merged.errorMessage.value_or(""), "earlier points under an earlier key.");
  // A failure takes over the message and clears the warning flag; the text of the warned
  // destination is not carried along.
  merged = mergeRunnerResults({warned, failResult("x broke")});
  EXPECT_FALSE(merged.success);
  EXPECT_FALSE(merged.warning);
  EXPECT_EQ(merged.errorMessage.value_or(""), "Failed for 1 of 2 destinations: x broke");
}

TEST(SetRunSettings, ParallelismAndRetentionFollowTheirRules) {
  struct Case {
    std::optional<std::int64_t> setting;
    unsigned processors;
    int expected;
  };
  // Worked out: absent on 2 processors is max(3, 1) = 3, and on 16 it is max(3, 8) = 8. A setting
  // of 4 on 8 stays 4, 40 is capped at 2 x 8 = 16, and 0 or less gives one worker.
  for (const Case& c : {Case{std::nullopt, 2, 3}, Case{std::nullopt, 16, 8}, Case{4, 8, 4}, Case{40, 8, 16},
                        Case{0, 8, 1}, Case{-2, 8, 1}}) {
    // The -99 is only printed on failure, to show an absent setting.
    EXPECT_EQ(SetRunService::fileWorkerParallelism(c.setting, c.processors), c.expected)
        << c.setting.value_or(-99) << " on " << c.processors;
  }
  auto withMeta = [](std::optional<Json> meta) {
    return BackupSet({.id = "s", .name = "n", .typeMetadata = std::move(meta)});
  };
  EXPECT_EQ(SetRunService::retentionCount(withMeta(std::nullopt)), 30);
  EXPECT_EQ(SetRunService::retentionCount(withMeta(Json{{"retain_versions", 5}})), 5);
  // A fraction is cut off and not rounded, so 7.9 keeps 7. The text "7" is not a number in the
  // metadata and falls back to 30.
  EXPECT_EQ(SetRunService::retentionCount(withMeta(Json{{"retain_versions", 7.9}})), 7);
  EXPECT_EQ(SetRunService::retentionCount(withMeta(Json{{"retain_versions", "7"}})), 30);
}

// The default factory hands its ProcessRunner to every server runner: a run
// of each server type (its prepare step included) starts its tools (the
// wbadmin and elevation checks, PowerShell's VM list, sqlcmd) through the
// runner the factory was given, never through one of its own, so the host a
// test or a caller chose is the host every runner sees.
TEST_F(SetRunServiceTest, EveryServerRunnerStartsItsToolsThroughTheFactorysProcessRunner) {
  // Each type is a std::string and not a character pointer, so that it can be joined into the
  // set's id and folder name.
  for (const std::string type : {"hyperv", "sql", "sysstate", "bmr"}) {
    SCOPED_TRACE(type);
    // Nothing is scripted, so no tool gives a useful answer; the object just records the calls.
    // Factory and test share it, which lets the test read them after the run.
    auto processes = std::make_shared<ScriptedProcessRunner>();
    const RunnerFactory runners = defaultRunnerFactory(processes);
    // The metadata names both a virtual machine and a database, so one shape of set serves all
    // four types.
    const BackupSet set({.id = "set-" + type, .name = type, .backupType = type,
                         .typeMetadata = Json{{"vm_ids", Json::array({"vm-1"})}, {"databases", Json::array({"db1"})}},
                         .includePaths = {"/src"},
                         .destinations = {DestinationConfig(BackupDestination::localPc, folder("dest-" + type))}});
    const RunnerKind& kind = runners.require(type);
    // Called by hand so that tools started in this step are recorded too. Its return value is not
    // passed on in options.prepared.
    if (kind.prepare) kind.prepare(set);
    SetRunOptions options;
    options.userId = "u";
    options.runners = &runners;
    // Either ending is accepted, and there is no FAIL after the run: only the recorded calls
    // decide.
    try {
      SetRunService::run(set, options);
    } catch (const std::exception& e) {
      // Refusals and failures are fine here: no tool answers.
      std::cout << type << " run ended with: " << e.what() << std::endl;
    }
    EXPECT_FALSE(processes->calls().empty()) << "no tool was started through the factory's runner";
  }
}

// Before a runner writes its manifest to a folder (beforeManifest), this
// machine has recorded that the set stores restore points there, so that a
// refusal never rests on a record written after the point: the runner that
// then dies (a kill, a full disk) leaves the folder recorded, and the next
// run with the folder gone is refused.
TEST_F(SetRunServiceTest, TheFolderIsRecordedBeforeTheManifestIsWritten) {
  const std::string store = folder("store");
  // The path is given with a trailing slash, while the setting is looked up below under the path
  // without it, so the test also covers the folder's normal form.
  const BackupSet set = setOf({DestinationConfig(BackupDestination::localPc, store + "/")});
  LocalDb db;
  db.saveBackupSet(set);
  SetRunOptions options;
  options.userId = "u";
  bool recordedBefore = false;
  RunnerFactory runners = scripted([&](const RunnerRequest&, std::shared_ptr<BackupBackend> backend) -> RunnerResult {
    // Nothing may be recorded yet; otherwise the check after beforeManifest() would prove nothing.
    EXPECT_FALSE(DestinationPresence(db).recordedPoints(set, set.destinations()[0]).size() > 0);
    backend->beforeManifest();
    recordedBefore = db.getSetting("destination_points:set1:" + store).has_value();
    // The run dies here, its manifest written, before anything else is recorded.
    throw StateError("killed after its manifest");
  });
  options.runners = &runners;
  // The exception becomes a failed destination inside run(), so this returns normally. The result
  // is not needed, only the record left behind.
  SetRunService::run(set, options);
  EXPECT_TRUE(recordedBefore) << "the record is kept under the folder's normal form";

  // The path exists again but is empty, as a mount point is when its drive is missing. Without the
  // record this would look like a fresh destination, and a backup would quietly be started there.
  fs::rename(store, scratch() / "away");
  fs::create_directories(store);
  RunnerFactory never = scripted([](const RunnerRequest&, std::shared_ptr<BackupBackend>) -> RunnerResult {
    ADD_FAILURE() << "the runner ran on the empty mount point";
    return okResult(0, 0, "");
  });
  options.runners = &never;
  const SetRunResult result = SetRunService::run(set, options);
  ASSERT_EQ(result.destinations.size(), 1u);
  EXPECT_FALSE(result.destinations[0].succeeded());
  EXPECT_NE(result.merged.errorMessage.value_or("").find("holds none of the restore points"), std::string::npos)
      << result.merged.errorMessage.value_or("");
}

// Another installation takes the set over while this machine's run goes
// on: the runner that reaches its manifest after the owner record was
// written stores none, later destinations are refused without running, and
// a record written after the manifest keeps retention from deleting any
// point. Either way the set is another device's here afterwards.
TEST_F(SetRunServiceTest, ATakeOverMetDuringTheRunStoresNoManifestAndDeletesNoPoint) {
  // The record names another installation and device. Its device name is what the refusal shows to
  // the user, and its device id is what the set must carry afterwards.
  const SetOwnerRecord ofB{.installation = "installation-b", .deviceId = "device-b", .deviceName = "PC-B",
                           .takenOverAt = "2026-03-01T10:20:30.000Z"};
  struct Case {
    const char* what;
    bool beforeManifest;  // the record appears before the runner's manifest (else just after it)
  };
  // Both cases share the database and the set id but have their own folders, so neither finds an
  // owner record or points left by the other.
  for (const Case c : {Case{"before the manifest", true}, Case{"after the manifest", false}}) {
    SCOPED_TRACE(c.what);
    const std::string a = folder(std::string("a-") + (c.beforeManifest ? "1" : "2"));
    const std::string b = folder(std::string("b-") + (c.beforeManifest ? "1" : "2"));
    seedManifests(a, {1000, 2000, 3000});
    const BackupSet set = setOf({DestinationConfig(BackupDestination::localPc, a),
                                 DestinationConfig(BackupDestination::localPc, b)},
                                Json{{"retain_versions", 1}});
    LocalDb db;
    db.saveBackupSet(set);
    // The starting point is a set that is this machine's own, so the ownership checked at the end
    // can only come from the run.
    ASSERT_FALSE(db.getBackupSet("set1")->ownedByAnotherDevice());
    SetRunOptions options;
    options.userId = "u";
    int runs = 0;
    RunnerFactory runners = scripted([&](const RunnerRequest&, std::shared_ptr<BackupBackend> backend) -> RunnerResult {
      ++runs;
      // Written through a separate backend, as another machine would do it, so the run's own
      // backend learns of it only by reading the folder.
      const auto takeOver = [&] {
        LocalBackend(a, "Local PC").put(ownerRecordKey("u", "set1"), toBytes(ownerRecordBody(ofB)));
      };
      if (c.beforeManifest) takeOver();
      // This is where the owner record is looked at before storing. In the first case the runner
      // gets no further, so its success result is never returned and the destination counts as
      // failed.
      backend->beforeManifest();
      if (!c.beforeManifest) takeOver();
      return okResult(1, 10, "users/u/sets/set1/manifests/4000.json");
    });
    options.runners = &runners;
    const SetRunResult result = SetRunService::run(set, options);

    EXPECT_EQ(runs, 1) << "the second destination never ran";
    ASSERT_EQ(result.destinations.size(), 2u);
    EXPECT_EQ(result.destinations[0].succeeded(), !c.beforeManifest);
    // In the second case the runner succeeded, and keeping one point would have deleted two of the
    // three. The missing clean-up report and the three manifests still there show that retention
    // was held back.
    EXPECT_FALSE(result.destinations[0].cleanup) << "no retention in a set taken over";
    EXPECT_EQ(manifestCount(a), 3u);
    EXPECT_FALSE(result.destinations[1].succeeded());
    EXPECT_NE(result.merged.errorMessage.value_or("").find("\"Docs\" was taken over by PC-B"), std::string::npos)
        << result.merged.errorMessage.value_or("");
    const BackupSet after = *db.getBackupSet("set1");
    EXPECT_TRUE(after.ownedByAnotherDevice());
    EXPECT_EQ(after.owningDeviceId(), "device-b");
    EXPECT_TRUE(after.takenOverFromHereAt());
    // The stored set now belongs to the other device; it is removed so that the next case can save
    // it afresh and pass its first check.
    db.deleteBackupSet("set1");
  }
}

// A folder destination that counts the reads of each object, heads and
// whole ones alike, across every backend built over the same folder.
class CountingFolder : public LocalBackend {
 public:
  // The counts are shared and not kept in the backend, because a run may build more than one
  // backend for a folder and the reads have to add up over all of them.
  CountingFolder(const std::string& root, std::shared_ptr<std::map<std::string, int>> reads)
      : LocalBackend(root, "Local PC"), reads_(std::move(reads)) {}
  // A read made from inside readStart is left out, as that call has already counted itself;
  // otherwise one look at an object could count as two.
  ObjectRead read(const std::string& key) override {
    if (!inStart_) ++(*reads_)[key];
    return LocalBackend::read(key);
  }
  // One read, whichever reads it takes inside.
  ObjectStart readStart(const std::string& key, std::int64_t maxBytes) override {
    ++(*reads_)[key];
    inStart_ = true;
    ObjectStart start = LocalBackend::readStart(key, maxBytes);
    inStart_ = false;
    return start;
  }

 private:
  std::shared_ptr<std::map<std::string, int>> reads_;
  // One flag per thread, so a readStart on one thread does not hide a read that another thread
  // makes at the same time.
  static thread_local bool inStart_;
};
thread_local bool CountingFolder::inStart_ = false;

// A run without a data key looks at every destination's points for an
// encrypted past before it writes to any, and hands what it found in clear
// to each destination's runner: the runner's own look reads none of those
// points again, so each is read once in the run.
TEST_F(SetRunServiceTest, TheLookBeforeTheRunIsHandedToEachDestinationsRunner) {
  const std::string a = folder("a"), b = folder("b");
  // The run starts differ between the folders on purpose. Counts are kept by key without the
  // folder, so a name used in both would add up to 2 and look like a second read.
  seedManifests(a, {1000, 2000, 3000});
  seedManifests(b, {1500, 2500});
  const BackupSet set = setOf({DestinationConfig(BackupDestination::localPc, a),
                               DestinationConfig(BackupDestination::localPc, b)});
  auto reads = std::make_shared<std::map<std::string, int>>();
  SetRunOptions options;
  options.userId = "u";
  // Replaces the usual backend with the counting one and ignores the limiter, which has no bearing
  // on the number of reads.
  options.buildBackend = [&](const DestinationConfig& d, std::shared_ptr<RateLimiter>) -> std::shared_ptr<BackupBackend> {
    return std::make_shared<CountingFolder>(d.localPath().value_or(""), reads);
  };
  std::vector<std::size_t> handed;
  RunnerFactory runners = scripted([&](const RunnerRequest&, std::shared_ptr<BackupBackend> backend) -> RunnerResult {
    // The size of what the earlier look handed over, in the order of the destinations: three
    // points for a, two for b.
    handed.push_back(backend->seenInClear().size());
    // As every runner does at its start, over the newest point it read.
    RunLogger quiet(nullptr, "", systemClock());
    const std::vector<std::string> keys = backend->list("users/u/sets/set1/manifests/");
    // Must find nothing to refuse, and must do so from what was handed over: a fresh read of the
    // points here would raise their counts to 2.
    EXPECT_FALSE(plaintextRefusal(false, false, keys.back(), *backend, "u", "set1", "Local PC", quiet));
    // Ended here, so that no cleanup after it reads the points.
    return failResult("the runner's look is what is counted");
  });
  options.runners = &runners;
  const SetRunResult result = SetRunService::run(set, options);
  ASSERT_EQ(result.destinations.size(), 2u);
  EXPECT_EQ(handed, (std::vector<std::size_t>{3, 2}));
  std::size_t manifests = 0;
  for (const auto& [key, count] : *reads) {
    // Other objects, such as owner records, may be read as often as needed; only manifests are
    // held to one read.
    if (key.find("/manifests/") == std::string::npos) continue;
    ++manifests;
    EXPECT_EQ(count, 1) << key;
  }
  // 3 + 2 points, which makes sure that each was read at all; a point never read would have no
  // entry and slip past the loop.
  EXPECT_EQ(manifests, 5u);
}

}  // namespace
}  // namespace corvane
