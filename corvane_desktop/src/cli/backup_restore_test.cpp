// `sets create`, `backup start`, `restore list` and `restore run` through
// the real executable, for a local folder, the S3 peer and Azurite, each
// restore compared byte for byte with the source; older versions; failed
// files; the exit codes and messages around them; a cloud store's own reason
// for refusing the agent on the terminal.
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "services/storage/peers_test_fixture.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

class BackupRestoreTest : public CliTest {
 protected:
  // A source with nested folders, an empty file, binary content and names
  // with blanks and non-ASCII characters.
  fs::path makeSource() {
    const fs::path src = folder("Source Files");
    writeFile(src / "readme.txt", "hello corvane\n");
    writeFile(src / "empty.dat", "");
    writeFile(src / "deep/a/b/c/notes ü.md", "# notes\n");
    writeFile(src / "bin/random.bin", randomBytes(700 * 1024, 7));
    writeFile(src / "bin/zeros.bin", std::string(300 * 1024, '\0'));
    return src;
  }

  // Backs up the set, restores the newest version and the older one into
  // fresh folders and compares both with what the source held at the time.
  void roundTrip(const std::string& name, const std::vector<std::string>& destinationArgs) {
    const fs::path src = makeSource();
    std::vector<std::string> create{"sets", "create", "file", name, "--source", src.string()};
    create.insert(create.end(), destinationArgs.begin(), destinationArgs.end());
    CliRun run = cli(create);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    run = cli({"backup", "start", name});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("✓ Backup complete in "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("    manifest: users/local-user/sets/"), std::string::npos) << run.out;
    const FileMap first = filesBelow(src);

    run = cli({"restore", "list", name, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    Json listing = parseJson(run.out);
    ASSERT_EQ(listing["manifests"].size(), 1u) << run.out;
    EXPECT_EQ(listing["manifests"][0]["file_count"], first.size());
    EXPECT_EQ(listing["locked_count"], 0);
    const std::string firstVersion = std::to_string(listing["manifests"][0]["version_ts"].get<std::int64_t>());

    // A second run after a change and an addition.
    writeFile(src / "readme.txt", "hello again\n");
    writeFile(src / "deep/new.txt", "new file\n");
    run = cli({"backup", "run", name});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const FileMap second = filesBelow(src);

    const fs::path newest = scratch() / "restored-newest";
    run = cli({"restore", "run", name, "--output", newest.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("✓ Restore complete: " + std::to_string(second.size()) + " files"), std::string::npos)
        << run.out;
    // The include root's folder name is the top folder of the restore.
    EXPECT_EQ(filesBelow(newest / "Source Files"), second);

    const fs::path older = scratch() / "restored-first";
    run = cli({"restore", "run", name, "--output", older.string(), "--version", firstVersion});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("(ts=" + firstVersion + ")"), std::string::npos) << run.out;
    EXPECT_EQ(filesBelow(older / "Source Files"), first);
  }
};

TEST_F(BackupRestoreTest, LocalFolderRoundTrip) {
  roundTrip("Local Docs", {"--dest", "local", "--local-path", folder("store").string()});

  // The run recorded its outcome on the set.
  auto sets = db().getBackupSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].lastRunStatus(), "completed");
  EXPECT_TRUE(sets[0].lastRun());
}

TEST_F(BackupRestoreTest, S3CompatibleServerRoundTrip) {
  using namespace corvane::testpeers;
  roundTrip("S3 Docs", {"--dest", "s3-compat", "--s3-endpoint", s3Peer().baseUrl(), "--s3-bucket", kS3Bucket,
                        "--s3-access-key", kS3AccessKey, "--s3-secret-key", kS3SecretKey, "--s3-prefix",
                        uniqueName("cli")});
}

TEST_F(BackupRestoreTest, AzuriteRoundTrip) {
  using namespace corvane::testpeers;
  const std::string container = uniqueName("cli");
  ASSERT_EQ(createAzureContainer(container), 201);
  roundTrip("Azure Docs", {"--dest", "azure-blob", "--azure-account", kAzureAccount, "--azure-container", container,
                           "--azure-key", kAzureKey, "--azure-endpoint", azureBase()});
}

// A cloud store that refuses the agent: the terminal names the service's own
// reason (its error code and message), not only the status or the run log.
TEST_F(BackupRestoreTest, ACloudStoreThatRefusesTheAgentIsNamedWithTheServicesReason) {
  using namespace corvane::testpeers;
  const std::string container = uniqueName("refused");
  ASSERT_EQ(createAzureContainer(container), 201);
  const struct {
    std::string label;
    std::vector<std::string> destination;
    std::string reason;
  } cases[] = {
      {"S3, wrong secret key",
       {"--dest", "s3-compat", "--s3-endpoint", s3Peer().baseUrl(), "--s3-bucket", kS3Bucket, "--s3-access-key",
        kS3AccessKey, "--s3-secret-key", "not/the/secret/key/0123456789abcdef00", "--s3-prefix", uniqueName("cli")},
       "status 403 SignatureDoesNotMatch: The request signature we calculated does not match the signature you "
       "provided."},
      {"Azure, wrong account key",
       {"--dest", "azure-blob", "--azure-account", kAzureAccount, "--azure-container", container, "--azure-key",
        "bm90IHRoZSBhY2NvdW50IGtleSBhdCBhbGwsIG5vdCBldmVuIGNsb3NlLCByZWFsbHkgbm90IGl0IQ==", "--azure-endpoint",
        azureBase()},
       "status 403 AuthorizationFailure: Server failed to authenticate the request."},
  };
  const fs::path src = makeSource();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "Refused " + std::to_string(++n);
    std::vector<std::string> create{"sets", "create", "file", name, "--source", src.string()};
    create.insert(create.end(), c.destination.begin(), c.destination.end());
    CliRun run = cli(create);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    run = cli({"backup", "start", name});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(c.reason), std::string::npos) << run.out;
    run = cli({"restore", "list", name});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(c.reason), std::string::npos) << run.out;
  }
}

// A local destination that cannot be opened (its path runs through a
// regular file), on a machine where encryption is not set up: the run fails
// as the destination's fault, with the system's cause, and gives no advice
// about unlocking an encryption this machine does not have.
TEST_F(BackupRestoreTest, ADestinationThatCannotBeOpenedIsNamedWithItsCause) {
  const fs::path src = makeSource();
  const fs::path file = scratch() / "not-a-folder";
  writeFile(file, "x");
  CliRun run = cli({"sets", "create", "file", "Blocked", "--source", src.string(), "--dest", "local", "--local-path",
                    (file / "store").string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  run = cli({"backup", "start", "Blocked"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("Local PC did not answer the listing of this set's backups ("), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Not a directory"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("nothing was stored. Check that Local PC can be reached from this machine, then run the "
                         "backup again."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("encrypt"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Settings → Security"), std::string::npos) << run.out;
}

TEST_F(BackupRestoreTest, RestoreRefusalsAndTheEmptyListing) {
  const fs::path src = makeSource();
  ASSERT_EQ(cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path",
                 folder("store").string()})
                .exitCode,
            0);
  // No restore point yet: the plain line, or an empty list as JSON, exit 0.
  CliRun run = cli({"restore", "list", "Docs"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "No restore points found for \"Docs\".\n");
  run = cli({"restore", "list", "Docs", "--json"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(parseJson(run.out), Json({{"manifests", Json::array()},
                                      {"locked_count", 0},
                                      {"parse_error_count", 0},
                                      {"damaged_manifests", Json::array()},
                                      {"earlier_key_manifests", Json::array()},
                                      {"other_device_key_manifests", Json::array()},
                                      {"unreadable_destinations", Json::array()}}));
  run = cli({"restore", "run", "Docs", "--output", "x"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: No restore points found for \"Docs\"\n");

  ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"restore"},
       "Usage:\n  corvane restore list <set-name>\n  corvane restore run  <set-name> --output <dir> [--version <ts-ms>]\n"
       "  corvane restore run  <set-name> [--version <ts-ms>] [--pitr <iso-8601>] [--replace]   (SQL Server sets)\n"},
      {{"restore", "list"}, "error: Usage: corvane restore list <set-name>\n"},
      {{"restore", "run"},
       "error: Usage: corvane restore run <set-name> [--output <dir>] [--version <ts-ms>] [--pitr <iso-8601>] "
       "[--replace]\n"},
      {{"restore", "peek", "Docs"}, "error: Unknown restore subcommand: peek\n"},
      // An option left without its value is a usage error, not skipped.
      {{"restore", "run", "Docs", "--output"},
       "error: Option --output needs a value. Usage: corvane restore run <set-name> [--output <dir>] [--version "
       "<ts-ms>] [--pitr <iso-8601>] [--replace]\n"},
      {{"restore", "run", "Docs"}, "error: --output <dir> is required\n"},
      {{"restore", "run", "Docs", "--output", "x", "--version", "soon"},
       "error: --version must be a millisecond timestamp\n"},
      {{"restore", "run", "Docs", "--output", "x", "--version", "12"}, "error: Version \"12\" not found for \"Docs\"\n"},
  };
  for (const Case& c : cases) {
    run = cli(c.args);
    EXPECT_EQ(run.exitCode, 1) << c.out;
    EXPECT_EQ(run.out, c.out);
  }
  run = cli({"restore", "list", "docs"});
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_GE(lines(run.out).size(), 4u) << run.out;
  EXPECT_EQ(lines(run.out)[0], "Restore points for \"docs\":");
  EXPECT_EQ(lines(run.out)[1], "Version (ts-ms)  Completed            Contents         Size (MB)    Destination");
  EXPECT_NE(lines(run.out)[3].find(" 5 files          "), std::string::npos) << lines(run.out)[3];
}

// A destination that cannot be read is named, exit 1, in both modes; it is
// never "No restore points found" with exit 0.
TEST_F(BackupRestoreTest, AnUnreadableDestinationIsNamedNotTakenForAnEmptyOne) {
  const fs::path src = makeSource();
  // The destination folder became a plain file after the set was made
  // (creation refuses a file): nothing below it can be listed.
  const fs::path notAFolder = folder("not-a-folder");
  ASSERT_EQ(cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path", notAFolder.string()})
                .exitCode,
            0);
  fs::remove_all(notAFolder);
  writeFile(notAFolder, "x");
  const std::string named = "error: Could not read destination Local PC (1 of set \"Docs\"): ";
  CliRun run = cli({"restore", "list", "Docs"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out.rfind(named, 0), 0u) << run.out;
  EXPECT_NE(run.out.find(notAFolder.string()), std::string::npos) << run.out;

  run = cli({"restore", "list", "Docs", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  Json error = parseJson(run.out);
  ASSERT_TRUE(error.is_object()) << run.out;
  EXPECT_EQ(error["error"].get<std::string>().rfind("Could not read destination Local PC", 0), 0u) << run.out;

  run = cli({"restore", "run", "Docs", "--output", (scratch() / "out").string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out.rfind(named, 0), 0u) << run.out;
  EXPECT_FALSE(fs::exists(scratch() / "out"));
}

// Of two destinations one cannot be read: the list of the other is given
// (exit 0, JSON alone on standard output) with a warning on standard error;
// a restore without --version names the point it cannot confirm and how to
// restore it anyway; the listing's debug trail is in the command's run log.
TEST_F(BackupRestoreTest, OneUnreadableDestinationOfTwoIsAWarningNotAFailure) {
  const fs::path src = makeSource();
  const fs::path store = folder("store");
  const fs::path notAFolder = scratch() / "not-a-folder";
  writeFile(notAFolder, "x");
  db().saveBackupSet(BackupSet({.id = "two", .name = "Docs", .includePaths = {src.string()},
                                .destinations = {DestinationConfig(BackupDestination::localPc, store.string()),
                                                 DestinationConfig(BackupDestination::localPc, notAFolder.string())}}));
  CliRun run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 1) << run.out;  // the second destination failed; the first holds a restore point

  const std::string warning = "Warning: Could not read destination Local PC (2 of set \"Docs\"): ";
  run = cli({"restore", "list", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_GE(lines(run.out).size(), 4u) << run.out;
  EXPECT_EQ(lines(run.out)[0], "Restore points for \"Docs\":");
  EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Could not read"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("[RESTORE-DEBUG]"), std::string::npos) << run.err;

  run = cli({"restore", "list", "Docs", "--json"});
  EXPECT_EQ(run.exitCode, 0);
  const Json listed = Json::parse(run.out);  // the whole of standard output
  ASSERT_EQ(listed["manifests"].size(), 1u) << run.out;
  ASSERT_EQ(listed["unreadable_destinations"].size(), 1u);
  EXPECT_EQ(listed["unreadable_destinations"][0]["set_name"], "Docs");
  EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
  const std::string ts = std::to_string(listed["manifests"][0]["version_ts"].get<std::int64_t>());

  const fs::path out = scratch() / "restored";
  run = cli({"restore", "run", "Docs", "--output", out.string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out.rfind("error: Could not confirm that restore point " + ts + " (", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("run the command again with --version " + ts), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(out));
  run = cli({"restore", "run", "Docs", "--output", out.string(), "--version", ts, "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(filesBelow(out / "Source Files"), filesBelow(src));
  const Json restored = Json::parse(run.out);  // JSON alone; the progress went to standard error
  EXPECT_EQ(restored["success"], true);
  EXPECT_EQ(restored["files_restored"], 5);
  EXPECT_NE(run.err.find("Restoring \"Docs\""), std::string::npos) << run.err;

  // The backup's own lines go to standard error too; its summary is the JSON.
  run = cli({"backup", "start", "Docs", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  const Json summary = Json::parse(run.out);
  EXPECT_EQ(summary["status"], "failed");
  ASSERT_EQ(summary["destinations"].size(), 2u);
  EXPECT_EQ(summary["destinations"][0]["success"], true);
  EXPECT_EQ(summary["destinations"][1]["success"], false);
  EXPECT_NE(run.err.find("Starting backup: Docs"), std::string::npos) << run.err;

  // The listings' debug trail went to the commands' run logs.
  const Json logs = parseJson(cli({"logs", "list", "cli", "--json"}).out)["logs"];
  ASSERT_FALSE(logs.empty());
  std::string trail;
  for (const Json& log : logs) trail += readFile(log["path"].get<std::string>());
  EXPECT_NE(trail.find("[RESTORE-DEBUG] "), std::string::npos) << trail;
}

TEST_F(BackupRestoreTest, FailedFilesMakeTheBackupExitOneAndSayHowMany) {
  const fs::path src = makeSource();
  ASSERT_EQ(cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path",
                 folder("store").string()})
                .exitCode,
            0);
  ASSERT_EQ(::chmod((src / "readme.txt").c_str(), 0), 0);
  ASSERT_EQ(::chmod((src / "empty.dat").c_str(), 0), 0);
  CliRun run = cli({"backup", "start", "Docs"}, "", {}, /*withoutFileOverride=*/true);
  ::chmod((src / "readme.txt").c_str(), 0644);
  ::chmod((src / "empty.dat").c_str(), 0644);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("  ✗ 2 files could not be backed up: 2 files failed: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("✗ Backup finished with 2 failed files in "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("✓"), std::string::npos) << "no line of a failed run reads as a success:\n" << run.out;

  // The run is failed wherever it is recorded: its job row (status, the
  // count and the first failure, counts), `backup list`, `status` and the
  // set's last run.
  run = cli({"backup", "list", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const Json job = parseJson(run.out)["jobs"][0];
  EXPECT_EQ(job["status"], "failed") << job.dump();
  const std::string message = job["error_message"].is_string() ? job["error_message"].get<std::string>() : "";
  EXPECT_EQ(message.rfind("2 items failed; the first: ", 0), 0u) << job.dump();
  EXPECT_NE(message.find("Permission denied"), std::string::npos) << job.dump();
  const std::int64_t stored = static_cast<std::int64_t>(filesBelow(src).size()) - 2;
  EXPECT_EQ(job["files_processed"], stored) << job.dump();
  EXPECT_EQ(job["files_total"], stored + 2) << job.dump();
  run = cli({"status", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const Json status = parseJson(run.out);
  EXPECT_EQ(status["last_status"], "failed") << run.out;
  EXPECT_EQ(status["recent_success"], 0) << run.out;
  EXPECT_EQ(status["recent_failed"], 1) << run.out;
  EXPECT_EQ(status["status"], "at-risk") << run.out;
  const BackupSet set = db().getBackupSets().front();
  EXPECT_EQ(set.lastRunStatus(), std::optional<std::string>("failed"));
  EXPECT_TRUE(set.lastRun().has_value());

  // The other files were backed up and restore.
  const fs::path out = scratch() / "restored";
  run = cli({"restore", "run", "Docs", "--output", out.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  FileMap expected = filesBelow(src);
  expected.erase("readme.txt");
  expected.erase("empty.dat");
  EXPECT_EQ(filesBelow(out / "Source Files"), expected);

  // The JSON summary fails the destination that left files behind.
  ASSERT_EQ(::chmod((src / "readme.txt").c_str(), 0), 0);
  CliRun json = cli({"backup", "start", "Docs", "--json"}, "", {}, /*withoutFileOverride=*/true);
  ::chmod((src / "readme.txt").c_str(), 0644);
  EXPECT_EQ(json.exitCode, 1) << json.out << json.err;
  const Json summary = parseJson(json.out);
  EXPECT_EQ(summary["success"], false);
  ASSERT_EQ(summary["destinations"].size(), 1u) << json.out;
  EXPECT_EQ(summary["destinations"][0]["success"], false) << json.out;
  EXPECT_EQ(summary["destinations"][0]["failed_items"].size(), 1u) << json.out;
}

// The services' diagnostic lines (a restore's end, an index or a manifest
// skipped) are for the run log; the terminal has the commands' own lines.
// A set of one file is counted as one file.
TEST_F(BackupRestoreTest, DiagnosticLinesGoToTheRunLogAndOneFileIsOneFile) {
  const fs::path src = folder("One");
  writeFile(src / "only.txt", "the only file\n");
  const fs::path store = folder("store");
  ASSERT_EQ(cli({"sets", "create", "file", "One", "--source", src.string(), "--local-path", store.string()}).exitCode,
            0);
  CliRun run = cli({"backup", "start", "One"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("  ✓ 1 file, "), std::string::npos) << run.out;
  const fs::path sets = store / "users" / "local-user" / "sets" / db().getBackupSets().front().id();
  // A manifest that does not parse and an index without a pack that does
  // not either: each is skipped with a line for the run log.
  writeFile(sets / "manifests" / "100.json", "not a manifest");
  writeFile(sets / "packs" / "100.idx", "not an index");

  std::string terminal;
  writeFile(src / "second.txt", "a second file\n");
  run = cli({"backup", "start", "One"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  terminal += run.out + run.err;
  run = cli({"restore", "list", "One"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  terminal += run.out + run.err;
  const fs::path out = scratch() / "restored-one";
  const std::string firstVersion = [&] {
    const Json listing = parseJson(cli({"restore", "list", "One", "--json"}).out);
    std::int64_t oldest = INT64_MAX;
    for (const Json& m : listing["manifests"]) oldest = std::min(oldest, m["version_ts"].get<std::int64_t>());
    return std::to_string(oldest);
  }();
  run = cli({"restore", "run", "One", "--output", out.string(), "--version", firstVersion});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("✓ Restore complete: 1 file, "), std::string::npos) << run.out;
  terminal += run.out + run.err;
  for (const char* component : {"RestoreRun: ", "ChunkResolver: ", "ManifestEnumerator: "}) {
    EXPECT_EQ(terminal.find(component), std::string::npos) << terminal;
  }
  EXPECT_EQ(terminal.find("1 files"), std::string::npos) << terminal;

  const Json logs = parseJson(cli({"logs", "list", "cli", "--json"}).out)["logs"];
  std::string trail;
  for (const Json& log : logs) trail += readFile(log["path"].get<std::string>());
  EXPECT_NE(trail.find("ManifestEnumerator: skip manifest "), std::string::npos) << trail;
  EXPECT_NE(trail.find("RestoreRun: "), std::string::npos) << trail;
}

// Retention counts complete points only: runs that each failed a file
// store their points beside the complete ones, and never prune those.
TEST_F(BackupRestoreTest, FailedRunsNeverPruneTheCompletePointsRetentionKeeps) {
  const fs::path src = makeSource();
  ASSERT_EQ(cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path",
                 folder("store").string()})
                .exitCode,
            0);
  db().db().execute("UPDATE backup_sets SET type_metadata = ? WHERE name = 'Docs'",
                    {Json{{"retain_versions", 2}}.dump()});
  auto points = [&] {
    const CliRun listed = cli({"restore", "list", "Docs", "--json"});
    EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
    std::vector<std::int64_t> ts;
    const Json listing = parseJson(listed.out);
    for (const Json& m : listing["manifests"]) ts.push_back(m["version_ts"].get<std::int64_t>());
    std::sort(ts.begin(), ts.end());
    return ts;
  };
  for (int i = 0; i < 2; ++i) {
    writeFile(src / "readme.txt", "complete run " + std::to_string(i) + "\n");
    const CliRun run = cli({"backup", "start", "Docs"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }
  const std::vector<std::int64_t> complete = points();
  ASSERT_EQ(complete.size(), 2u);

  ASSERT_EQ(::chmod((src / "readme.txt").c_str(), 0), 0);
  for (int i = 0; i < 3; ++i) {
    const CliRun run = cli({"backup", "start", "Docs"}, "", {}, /*withoutFileOverride=*/true);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  }
  ::chmod((src / "readme.txt").c_str(), 0644);
  // Both complete points stay, with the two newest failed ones.
  const std::vector<std::int64_t> after = points();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], complete[0]);
  EXPECT_EQ(after[1], complete[1]);

  const fs::path out = scratch() / "restored";
  const CliRun run = cli({"restore", "run", "Docs", "--output", out.string(), "--version", std::to_string(complete[0])});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(readFile(out / "Source Files" / "readme.txt"), "complete run 0\n");
  EXPECT_EQ(filesBelow(out / "Source Files").size(), filesBelow(src).size());
}

TEST_F(BackupRestoreTest, ATypeWithoutARunnerIsRefusedAfterTheHeader) {
  db().saveBackupSet(BackupSet({.id = "9", .name = "Tape Nightly", .backupType = "tape",
                                .destinations = {DestinationConfig(BackupDestination::localPc, "/tmp/x")}}));
  CliRun run = cli({"backup", "start", "tape nightly"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("Starting backup: Tape Nightly\n  Type:        Files\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("error: No runner for backup type tape\n"), std::string::npos) << run.out;
}

// Names from the user's disk and objects from the store reach the terminal
// and the run log under the visible-text rule, each on its own line: a set
// name with a line feed cannot forge a "✓" line, a right-to-left override
// cannot reorder the line, and a lock object's name holding ESC and BEL
// (housekeeping's line on standard error) is shown as escapes.
TEST_F(BackupRestoreTest, NamesAndStoreTextsStayOnTheirOwnLine) {
  const fs::path src = folder("src-names");
  writeFile(src / "a.txt", "alpha");
  const fs::path dest = folder("dest-names");
  const std::string name = "Daily\n✓ Backup complete in 0.1s (1 destination)\xe2\x80\xae" "cod.exe";
  ASSERT_EQ(cli({"sets", "create", "file", name, "--source", src.string(), "--dest", "local", "--local-path",
                 dest.string()}).exitCode, 0);
  ASSERT_EQ(cli({"backup", "start", name}).exitCode, 0);
  // A lock object planted in the store under a name that sets the window title and rings the bell.
  fs::path locks;
  for (const auto& e : fs::recursive_directory_iterator(dest))
    if (e.is_directory() && e.path().filename() == "manifests") locks = e.path().parent_path() / "locks";
  ASSERT_FALSE(locks.empty());
  fs::create_directories(locks);
  writeFile(locks / "backup-\x1b]0;owned\x07\n✓ forged.lock", "not a lock");

  CliRun run = cli({"backup", "start", name});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const std::string& text : {run.out, run.err}) {
    EXPECT_FALSE(hasRawTerminalControl(text, true)) << text;
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n✓ forged"), std::string::npos) << text;
  }
  // The only "✓ Backup complete" line is the program's own.
  std::size_t lines = 0;
  for (std::size_t at = run.out.find("\n✓ Backup complete"); at != std::string::npos;
       at = run.out.find("\n✓ Backup complete", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << run.out;
  EXPECT_NE(run.out.find("Starting backup: Daily\\x0a✓ Backup complete in 0.1s (1 destination)\\u202ecod.exe\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("StoreLock: ignoring "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("backup-\\x1b]0;owned\\x07\\x0a✓ forged.lock: not a lock body"), std::string::npos) << run.err;

  // sets list and schedule list too.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sets", "list"}, {"schedule", "list"}}) {
    const CliRun listed = cli(args);
    EXPECT_NE(listed.out.find("Daily\\x0a✓ Backup complete in 0.1s (1 destination)\\u202ecod.exe"), std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find("\n✓ Backup complete"), std::string::npos) << listed.out;
  }
  // The run log: one line per entry, the name's controls as escapes.
  std::size_t logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(scratch())) {
    if (!e.is_regular_file() || e.path().parent_path().filename() != "diagnostic-runs") continue;
    ++logs;
    const std::string log = readFile(e.path());
    EXPECT_EQ(log.find("\xe2\x80\xae"), std::string::npos) << e.path();
    EXPECT_FALSE(hasRawTerminalControl(log)) << e.path();
  }
  EXPECT_GE(logs, 2u);
}

}  // namespace
}  // namespace corvane::clitest
