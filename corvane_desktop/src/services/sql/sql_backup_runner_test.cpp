// SqlBackupRunner against the srvsim stand-in, run as sqlcmd in a child
// process: what reaches sqlcmd, names read exactly, the rules of editions
// and recovery models, failures of one database, cancellation, two
// destinations served by one dump, and log chains kept restorable.

#include "services/sql/sql_backup_runner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "services/sql/sql_backup_chain.h"
#include "services/sql/sql_host_test_fixture.h"

namespace corvane::sql_testing {
namespace {

// Builds the settings of a set that names its databases one by one. Despite the name, `type` also
// yields log sets. The Json comes back by value, so a test can edit it before makeSet; tests of
// enumeration pass an empty list and then turn all_user_databases on.
Json fullOf(std::vector<std::string> dbs, const char* type = "full") {
  return Json{{"instance_name", "MSSQLSERVER"}, {"connection_target", "SRV01"}, {"auth_mode", "windows"},
              {"sql_backup_type", type},        {"all_user_databases", false},  {"databases", dbs}};
}

// Counts the texts that contain `needle`, not its occurrences: a statement holding it twice still
// adds 1. A result of 0 is how the tests prove that a statement was never sent.
int count(const std::vector<std::string>& texts, const std::string& needle) {
  return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                        [&](const std::string& t) { return t.find(needle) != std::string::npos; }));
}

class SqlBackupRunnerTest : public SqlHostTest {};

TEST_F(SqlBackupRunnerTest, SendsTheHardenedArgumentListWithANullStdinAndACleanEnvironment) {
  // The variable is set in this process, whose environment a child would normally inherit, and it
  // names a real script, so the checks below fail if the runner passes its environment on
  // unfiltered.
  addDatabase("Sales", 40);
  ::setenv("SQLCMDINI", (scratch() / "startup.sql").c_str(), 1);
  std::ofstream(scratch() / "startup.sql") << "SELECT 1";
  const RunnerResult r = run(makeSet(fullOf({"Sales"})));
  ::unsetenv("SQLCMDINI");
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("") << runLog(r);
  const auto lines = journal();
  // Without this, an empty journal would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_FALSE(lines.empty());
  for (const Json& j : lines) {
    EXPECT_EQ(j["stdin"], "null");
    const auto& argv = j["argv"];
    // rfind with start position 0 can match only at the beginning, so this is a prefix test: the
    // program path must lie under the fixture's root.
    EXPECT_EQ(argv[0].get<std::string>().rfind(root().string(), 0), 0u) << "started by its absolute path";
    // Drops argv[0], checked above, and the last argument, which is the query text after -Q and
    // differs from call to call. What remains must be identical for each call, in this order.
    const std::vector<std::string> args(argv.begin() + 1, argv.end() - 1);
    // -x turns off sqlcmd's $(NAME) substitution, which a database called "$(PATH)" relies on, and
    // -b makes a SQL error show in the exit code. -h -1 removes the header lines, so the output
    // holds rows split by "|".
    EXPECT_EQ(args, (std::vector<std::string>{"-S", "SRV01", "-E", "-x", "-f", "65001", "-b", "-h", "-1", "-W", "-s",
                                              "|", "-Q"}));
    for (const Json& key : j["env_keys"]) EXPECT_NE(key, "SQLCMDINI");
    EXPECT_FALSE(j["extras"].contains("sqlcmdini"));
    EXPECT_FALSE(j["extras"].contains("unrecognised")) << j.dump();
  }
  EXPECT_EQ(count(statements(), "BACKUP DATABASE [Sales]"), 1);
}

TEST_F(SqlBackupRunnerTest, SqlLoginPasswordNeverReachesArgvLogOrJournal) {
  addDatabase("Sales", 10);
  // Dollar signs, a space and both kinds of quote are the characters that a shell or a quoting
  // step would alter. Comparing the digest below shows that the password arrives unchanged.
  const std::string password = "pa$$ word'\"";
  vault().saveCredential(SqlCredential{"backup_op", password, {}, std::nullopt}, "sql:SRV01");
  Json meta = fullOf({"Sales"});
  meta["auth_mode"] = "sql";
  // Must equal the key the credential was saved under, since the runner looks the login up by this
  // id.
  meta["credential_id"] = "sql:SRV01";
  const RunnerResult r = run(makeSet(meta));
  ASSERT_TRUE(r.success) << runLog(r);
  const std::string log = runLog(r);
  EXPECT_EQ(log.find("pa$$"), std::string::npos);
  EXPECT_NE(log.find("username=backup_op"), std::string::npos);
  for (const Json& j : journal()) {
    // Searches for the start of the password only. dump() escapes the double quote, so a search
    // for the whole text would miss a leaked copy, while "pa$$" appears in JSON unchanged.
    EXPECT_EQ(j.dump().find("pa$$"), std::string::npos);
    // The journal keeps a digest of the variable, so the test can prove that the password
    // travelled through SQLCMDPASSWORD without the journal storing it.
    EXPECT_EQ(j["secret_env"]["SQLCMDPASSWORD"], "sha256:" + srvsim::sha256Hex(password));
    EXPECT_FALSE(j["extras"].contains("flag_P"));
    EXPECT_FALSE(j["extras"].contains("password_prompt"));
  }
}

TEST_F(SqlBackupRunnerTest, FallsBackToSqlcmdOnTheSearchPathOnce) {
  addDatabase("A", 8);
  addDatabase("B", 8);
  // Removes the sqlcmd at the first fixed path, so that the runner has to search PATH.
  unlinkSqlcmdAt(windows_tools::kSqlcmdPaths[0]);
  // The fixture puts its bin/ folder first on PATH.
  const fs::path bin = root() / "bin";
  fs::create_symlink(srvsimBinary(), bin / "sqlcmd");
  const RunnerResult r = run(makeSet(fullOf({"A", "B"})));
  ASSERT_TRUE(r.success) << runLog(r);
  const std::string log = runLog(r);
  const std::string line = "falling back to PATH lookup";
  EXPECT_NE(log.find(line), std::string::npos);
  // The second search starts one character after the first match. Finding nothing there means that
  // the message was logged once, although two databases needed several sqlcmd calls.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
  for (const Json& j : journal()) EXPECT_EQ(j["argv"][0], (bin / "sqlcmd").string());
}

TEST_F(SqlBackupRunnerTest, ReadsNamesExactlyAndRefusesUnsafeOnes) {
  // Six names are legal but awkward: parentheses, a leading space, a non-ASCII letter, sqlcmd
  // variable syntax and a single quote, beside a plain one. The last two are refused: "]" would
  // end a bracketed identifier early, and a line break is a control character.
  for (const char* name : {"Sales", "(archive)", " Sales", "Café", "$(PATH)", "O'Brien", "a]b", "new\nline"}) {
    addDatabase(name, 6);
  }
  Json meta = fullOf({});
  meta["all_user_databases"] = true;
  const RunnerResult r = run(makeSet(meta));
  EXPECT_FALSE(r.success) << "two names are refused";
  std::map<std::string, FileStatus> status;
  for (const FileReport& f : r.files) status[f.path] = f.status;
  // at() throws when the name is absent, so a refused database must still have a report and cannot
  // just vanish from the result.
  EXPECT_EQ(status.at("a]b"), FileStatus::failed);
  EXPECT_EQ(status.at("new\nline"), FileStatus::failed);
  const Json manifest = readManifest(0, r.manifestKey);
  std::vector<std::string> stored;
  for (const Json& e : manifest["databases"]) stored.push_back(e["name"].get<std::string>());
  // Sorted so that the comparison does not depend on the order of enumeration. The order is by
  // bytes: space, "$" and "(" come before the letters. " Sales" and "Sales" must stay two entries,
  // which trimming would merge.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{" Sales", "$(PATH)", "(archive)", "Café", "O'Brien", "Sales"}));
  for (const std::string& s : statements()) {
    EXPECT_EQ(s.find("a]b"), std::string::npos) << "never sent to the server";
    EXPECT_EQ(s.find("new\nline"), std::string::npos);
  }
  // Each element is the .bak of its own database.
  const auto digests = bakDigests();
  for (const Json& e : manifest["databases"]) {
    EXPECT_NE(std::find(digests.begin(), digests.end(), rebuiltDigest(0, e)), digests.end()) << e["name"];
  }
}

TEST_F(SqlBackupRunnerTest, ExpressRefusesCompressionOnceAndTheRunRetriesWithoutIt) {
  addInstance("SQLEXPRESS", "Express");
  addDatabase("Shop", 20, "FULL", "SQLEXPRESS");
  addDatabase("Blog", 20, "FULL", "SQLEXPRESS");
  Json meta = fullOf({"Shop", "Blog"});
  meta["instance_name"] = "SQLEXPRESS";
  meta["connection_target"] = "SRV01\\SQLEXPRESS";
  const RunnerResult r = run(makeSet(meta));
  ASSERT_TRUE(r.success) << runLog(r);
  const auto sent = statements();
  EXPECT_EQ(count(sent, "COMPRESSION"), 1) << "refused once, then left out for the rest of the run";
  // Three statements for two databases: the first database with COMPRESSION, which is refused, the
  // same one again without it, and the second one without it from the start.
  EXPECT_EQ(count(sent, "BACKUP DATABASE"), 3);
  EXPECT_EQ(readManifest(0, r.manifestKey)["databases"].size(), 2u);
}

TEST_F(SqlBackupRunnerTest, LogOfASimpleDatabaseFailsWithoutABackupStatement) {
  addDatabase("Simple", 8, "SIMPLE");
  addDatabase("Full", 8);
  const RunnerResult r = run(makeSet(fullOf({"Simple", "Full"}, "log")));
  // One failed database makes the whole result unsuccessful, yet the run goes on to the next one,
  // which is why two reports are expected.
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[0].status, FileStatus::failed);
  // The bracketed form is how a name appears inside a BACKUP statement, so 0 means that the
  // recovery model was checked before anything was sent for this database.
  EXPECT_EQ(count(statements(), "[Simple]"), 0);
  EXPECT_NE(runLog(r).find("is in SIMPLE recovery — log backups not supported"), std::string::npos);
}

TEST_F(SqlBackupRunnerTest, ABackupThatLeavesNoFileFailsThatDatabaseOnly) {
  addDatabase("Ghost", 8);
  addDatabase("Real", 8);
  // Answers any statement naming [Ghost] with exit code 0 and a success text while writing no
  // file. The runner therefore cannot rely on sqlcmd's answer and has to look for the .bak itself.
  setSqlKnob("sql_answer", Json{{"match", "[Ghost]"}, {"exit", 0}, {"stdout", "BACKUP DATABASE successfully processed"}});
  const RunnerResult r = run(makeSet(fullOf({"Ghost", "Real"})));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.files[0].status, FileStatus::failed);
  // `modified` is the status of a database that was stored with new chunks; one whose chunks are
  // all stored already reports `unchanged`.
  EXPECT_EQ(r.files[1].status, FileStatus::modified);
  EXPECT_NE(runLog(r).find("was not created"), std::string::npos);
  // A partly failed run still writes its manifest, listing only the databases that were stored.
  EXPECT_EQ(readManifest(0, r.manifestKey)["databases"].size(), 1u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SqlBackupRunnerTest, ADumpThatFailsHalfWayFailsThatDatabaseAndLeavesNoTempFile) {
  addDatabase("Broken", 8);
  // The device holds a torn file and sqlcmd fails.
  setSqlKnob("sql_fail_backup_at_percent", Json{{"percent", 50}});
  const RunnerResult r = run(makeSet(fullOf({"Broken"})));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.files[0].status, FileStatus::failed);
  // The server's own message has to reach the log, not just the fact that sqlcmd failed.
  EXPECT_NE(runLog(r).find("Msg 3203"), std::string::npos);
  // The torn file exists when sqlcmd fails, so the runner has to delete it on the failure path as
  // well.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SqlBackupRunnerTest, AStreamThatFailsFailsThatDatabaseOnly) {
  addDatabase("Unreadable", 8);
  addDatabase("Shrinking", 8);
  addDatabase("Fine", 8);
  SqlBackupRunnerOptions o = options();
  // The hook runs between dump and read, so the BACKUP itself succeeds and only the streaming step
  // can fail.
  o.afterDump = [](const fs::path& bak) {
    if (bak.string().find("Unreadable") != std::string::npos) {
      fs::remove(bak);
      fs::create_directory(bak);  // opens, but every read fails
    } else if (bak.string().find("Shrinking") != std::string::npos) {
      // Half a .bak is still readable. Unless the runner notices the changed size, it would store
      // a truncated backup as a good one.
      fs::resize_file(bak, fs::file_size(bak) / 2);
    }
  };
  const auto outcomes = runAll(makeSet(fullOf({"Unreadable", "Shrinking", "Fine"})), 1, std::nullopt, {}, o);
  const RunnerResult& r = *outcomes[0].result;
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].status, FileStatus::failed);
  EXPECT_EQ(r.files[1].status, FileStatus::failed);
  EXPECT_EQ(r.files[2].status, FileStatus::modified);
  EXPECT_NE(runLog(r).find("changed while it was read"), std::string::npos);
  EXPECT_EQ(readManifest(0, r.manifestKey)["databases"].size(), 1u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SqlBackupRunnerTest, CancellationBeforeTheFirstDatabaseStoresNothing) {
  addDatabase("Sales", 8);
  CancellationToken token;
  token.cancel();
  const RunnerResult r = run(makeSet(fullOf({"Sales"})), token);
  EXPECT_FALSE(r.success);
  // Cancellation comes back as a result with this text; it is not raised as an error.
  EXPECT_EQ(r.errorMessage, "cancelled by user");
  EXPECT_TRUE(manifestKeys(0).empty());
  EXPECT_TRUE(packKeys(0).empty());
  // The short needle covers both BACKUP DATABASE and BACKUP LOG.
  EXPECT_EQ(count(statements(), "BACKUP"), 0);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SqlBackupRunnerTest, CancellationDuringADatabaseFailsItAndEndsTheRun) {
  // Far larger than the other test databases, so that data is still left to stream when the first
  // progress call with bytes arrives.
  addDatabase("Big", 2000);
  addDatabase("Next", 8);
  CancellationToken token;
  const RunnerResult r = run(makeSet(fullOf({"Big", "Next"})), token, [&](const SqlBackupProgress& p) {
    // Waits for bytes to be read, so the cancel lands in the middle of a stream and not during the
    // dump. The runner takes its token by value, so the test relies on copies sharing one
    // cancelled state.
    if (p.phase == "uploading" && p.bytesDone > 0) token.cancel();
  });
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errorMessage, "cancelled by user");
  // The database in progress is reported as failed, while the one never started gets no report at
  // all.
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].status, FileStatus::failed);
  EXPECT_EQ(count(statements(), "[Next]"), 0);
  EXPECT_TRUE(manifestKeys(0).empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SqlBackupRunnerTest, ABackupWhoseEveryChunkIsStoredUploadsNoPack) {
  addDatabase("Sales", 64);
  const RunnerResult first = run(makeSet(fullOf({"Sales"})));
  ASSERT_TRUE(first.success);
  // The server hands over the very same file again.
  const fs::path copy = scratch() / "same.bak";
  const Json element = readManifest(0, first.manifestKey)["databases"][0];
  {
    // The stream lives in its own block so that it is flushed and closed before the server is told
    // to hand out the copy; otherwise the tail of the file could be missing.
    std::ofstream out(copy, std::ios::binary);
    ChunkResolver catalog(backend(0), kSetId, kUser);
    catalog.loadCatalogForRestore(PackKeyTag::plaintext());
    // The order of chunk_hashes is the order of the chunks in the .bak, so appending the decoded
    // chunks one after another rebuilds the file.
    for (const Json& h : element["chunk_hashes"]) {
      const auto body = catalog.fetchChunkRanged(h.get<std::string>());
      const Bytes plain = decodeStoredChunk(body->bytes(), h.get<std::string>(), nullptr);
      out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    }
  }
  setSqlKnob("sql_bak_from", Json{{"path", copy.string()}});
  const RunnerResult second = run(makeSet(fullOf({"Sales"})));
  ASSERT_TRUE(second.success) << runLog(second);
  EXPECT_EQ(second.files[0].status, FileStatus::unchanged);
  // This is still the first run's pack. The second run stores only a manifest, which refers to
  // chunks in that pack.
  EXPECT_EQ(packKeys(0).size(), 1u);
  EXPECT_NE(runLog(second).find("pack_skip reason=all_chunks_deduped"), std::string::npos);
  EXPECT_EQ(readManifest(0, second.manifestKey)["databases"][0]["chunk_hashes"], element["chunk_hashes"]);
}

TEST_F(SqlBackupRunnerTest, TwoDestinationsShareOneDumpPerDatabase) {
  addDatabase("Sales", 50);
  addDatabase("Hr", 30);
  const auto outcomes = runAll(makeSet(fullOf({"Sales", "Hr"}), 2), 2);
  ASSERT_EQ(outcomes.size(), 2u);
  // Two databases to two destinations give 2 dumps, not 4.
  EXPECT_EQ(count(statements(), "BACKUP DATABASE"), 2);
  const auto digests = bakDigests();
  for (int d = 0; d < 2; ++d) {
    ASSERT_TRUE(outcomes[d].result && outcomes[d].result->success);
    const Json m = readManifest(d, outcomes[d].result->manifestKey);
    EXPECT_EQ(m["destination_id"], "local_pc");
    ASSERT_EQ(m["databases"].size(), 2u);
    for (const Json& e : m["databases"]) {
      EXPECT_EQ(e["chunk_count"].get<std::size_t>(), e["chunk_hashes"].size());
      // Rebuilding from each destination separately shows that each holds all the chunks it needs
      // and does not lean on the other.
      EXPECT_NE(std::find(digests.begin(), digests.end(), rebuiltDigest(d, e)), digests.end());
    }
  }
}

TEST_F(SqlBackupRunnerTest, ALogSetsFirstRunIsTakenAsAFullAndLaterRunsChainByLsn) {
  addDatabase("Orders", 40);
  const BackupSet set = makeSet(fullOf({"Orders"}, "log"));
  const RunnerResult first = run(set);
  ASSERT_TRUE(first.success) << runLog(first);
  const Json f = readManifest(0, first.manifestKey)["databases"][0];
  EXPECT_EQ(f["backup_type"], "full");
  // No BACKUP LOG is tried first, because the missing full is found in the destination's catalog
  // before anything is dumped.
  EXPECT_EQ(count(statements(), "BACKUP LOG"), 0) << "known before the dump: no full is stored";
  EXPECT_NE(runLog(first).find("holds no full backup of it"), std::string::npos);

  writePages("Orders", 3, 4);
  const RunnerResult second = run(set);
  ASSERT_TRUE(second.success);
  const Json l = readManifest(0, second.manifestKey)["databases"][0];
  EXPECT_EQ(l["backup_type"], "log");
  // The log must begin at or before the point where the full ends, or the changes between them
  // would be lost to a restore. The LSNs are stored as text and are converted because text order
  // is wrong for numbers: "9" sorts after "10".
  EXPECT_LE(std::stoull(l["first_lsn"].get<std::string>()), std::stoull(f["last_lsn"].get<std::string>()));
}

TEST_F(SqlBackupRunnerTest, AForeignLogBackupMakesTheNextRunAFull) {
  addDatabase("Orders", 40);
  const BackupSet set = makeSet(fullOf({"Orders"}, "log"));
  ASSERT_TRUE(run(set).success);
  // Changes are made both before and after the foreign log backup. The first part ends up only in
  // that foreign file, so a log taken by the next run would start too late to follow this set's
  // full.
  writePages("Orders", 1, 2);
  srvsim::foreignBackup(sqlContext(), "MSSQLSERVER", "Orders", 'L', "D:\\SQLData\\dba.trn", false);
  writePages("Orders", 2, 2);
  const RunnerResult r = run(set);
  ASSERT_TRUE(r.success) << runLog(r);
  EXPECT_EQ(readManifest(0, r.manifestKey)["databases"][0]["backup_type"], "full");
  EXPECT_NE(runLog(r).find("lacks the backup it depends on"), std::string::npos);
  const auto sent = statements();
  // The one BACKUP LOG is the second run's attempt, whose LSNs reveal the gap. The two BACKUP
  // DATABASE statements are the first run's full and the full that replaces that log.
  EXPECT_EQ(count(sent, "BACKUP LOG"), 1);
  EXPECT_EQ(count(sent, "BACKUP DATABASE"), 2);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SqlBackupRunnerTest, RefusesATargetOnAnotherMachineAndBadAuthSettings) {
  addDatabase("Sales", 4);
  // Returns the text of the raised error. When nothing is raised it returns "no error", so a
  // missing refusal shows up as a failed comparison.
  auto raised = [&](Json meta) {
    try {
      run(makeSet(meta));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  Json remote = fullOf({"Sales"});
  // The part before the backslash is the machine name. "SRV01\SQLEXPRESS" is accepted in the
  // Express test, so it is the foreign host that is refused here, not the named instance.
  remote["connection_target"] = "DBHOST\\PROD";
  EXPECT_NE(raised(remote).find("is not this computer"), std::string::npos);
  Json badMode = fullOf({"Sales"});
  badMode["auth_mode"] = "kerberos";
  EXPECT_EQ(raised(badMode),
            "Unsupported SQL auth_mode \"kerberos\" — expected \"windows\" or \"sql\". Update the backup set in the "
            "wizard.");
  Json noId = fullOf({"Sales"});
  noId["auth_mode"] = "sql";
  EXPECT_NE(raised(noId).find("no credential_id"), std::string::npos);
  // The same settings now carry an id under which the vault holds nothing, so the run gets past
  // the missing-id check and fails at the lookup.
  noId["credential_id"] = "sql:nowhere";
  EXPECT_EQ(raised(noId), "SQL credential not found in vault for sql:nowhere; re-enter the password in the wizard.");
  // All four refusals happen before any dump.
  EXPECT_EQ(count(statements(), "BACKUP"), 0);
}

TEST_F(SqlBackupRunnerTest, NoUserDatabasesStoresAnEmptyManifest) {
  Json meta = fullOf({});
  meta["all_user_databases"] = true;
  const RunnerResult r = run(makeSet(meta));
  // Having nothing to back up counts as success: the manifest is still written, with an empty
  // list, but no pack is.
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.filesProcessed, 0);
  EXPECT_TRUE(packKeys(0).empty());
  EXPECT_TRUE(readManifest(0, r.manifestKey)["databases"].empty());
}

TEST_F(SqlBackupRunnerTest, EncryptedRunsDeduplicateOnlyUnderTheirKey) {
  addDatabase("Sales", 30);
  keys_->setPassphrase("correct horse");
  // The key bytes are copied out now because the service is locked later in the test.
  const Bytes key = keys_->encryptor()->keyBytes();
  const RunnerResult r = run(makeSet(fullOf({"Sales"})));
  ASSERT_TRUE(r.success) << runLog(r);
  const Json m = readManifest(0, r.manifestKey, key);
  EXPECT_EQ(rebuiltDigest(0, m["databases"][0], key), bakDigests().back());
  // Without the key, this process refuses to write plaintext over it.
  keys_->lock();
  auto fresh = makeService();
  SqlBackupRunnerOptions o = options();
  // The options hold a plain pointer, so `fresh` has to outlive the run.
  o.keys = fresh.get();
  // A process where encryption was never set up on this machine holds no key.
  fs::remove_all(root() / "xdg");
  fs::remove_all(programData() / "Corvane" / "encryption");
  const auto outcomes = runAll(makeSet(fullOf({"Sales"})), 1, std::nullopt, {}, o);
  ASSERT_TRUE(outcomes[0].result);
  // The refusal belongs to the destination: it arrives as an unsuccessful result and not as an
  // error that ends the whole run.
  EXPECT_FALSE(outcomes[0].result->success);
  EXPECT_NE(outcomes[0].result->errorMessage.value_or("").find("nothing was stored unencrypted"), std::string::npos);
}

// After a key rotation that finished without this set's backups, the next
// run cannot chain on them: it starts again with a full, and its result is
// a warning that says why, never a plain success.
TEST_F(SqlBackupRunnerTest, BackupsUnderAnEarlierKeyMakeTheNextRunAFullWithAWarning) {
  addDatabase("Orders", 40);
  keys_->setPassphrase("correct horse");
  const BackupSet set = makeSet(fullOf({"Orders"}, "log"));
  const RunnerResult first = run(set);
  ASSERT_TRUE(first.success) << runLog(first);
  EXPECT_FALSE(first.warning);
  // Nothing is re-encrypted between the two calls, so the first run's backup stays under the key
  // that the rotation retires.
  keys_->beginDekRotation("correct horse");
  keys_->completeDekRotation();

  writePages("Orders", 3, 4);
  const RunnerResult second = run(set);
  ASSERT_TRUE(second.success) << runLog(second);
  // Success and warning are both set, and errorMessage then carries the text of the warning. A
  // caller that looks only at `success` would miss it.
  EXPECT_TRUE(second.warning);
  EXPECT_NE(second.errorMessage.value_or("").find("are encrypted under an earlier key that this machine no longer "
                                                  "has. This run stored everything again"),
            std::string::npos)
      << second.errorMessage.value_or("");
  // The set asks for "log", but the element must say "full" and must be readable with the key that
  // is current after the rotation.
  EXPECT_EQ(readManifest(0, second.manifestKey, keys_->encryptor()->keyBytes())["databases"][0]["backup_type"],
            "full");
}

}  // namespace
}  // namespace corvane::sql_testing

namespace corvane::sql_testing {
namespace {

// Three databases to two destinations, a full run then log runs with
// changes between them: every .bak the server wrote and the runner kept is
// rebuilt byte for byte from each destination, and each destination's log
// chain continues by LSN.
TEST_F(SqlBackupRunnerTest, EndToEndFullThenLogRunsRebuildEveryBakFromEachDestination) {
  for (const char* db : {"Sales", "Hr", "Stock"}) addDatabase(db, 120);
  Json meta = fullOf({}, "log");
  meta["all_user_databases"] = true;
  const BackupSet set = makeSet(meta, 2);
  std::vector<std::vector<std::string>> manifests(2);
  for (int round = 0; round < 3; ++round) {
    // Round 0 has no changes to make, because it stores the fulls. Later rounds change Sales and
    // Stock but never Hr, so a log of a database without new pages is covered too.
    if (round > 0) {
      writePages("Sales", round * 10, 5, round);
      writePages("Stock", 0, 2, round);
    }
    const auto outcomes = runAll(set, 2);
    for (int d = 0; d < 2; ++d) {
      ASSERT_TRUE(outcomes[d].result) << outcomes[d].errorText;
      ASSERT_TRUE(outcomes[d].result->success) << runLog(*outcomes[d].result);
      // Kept in the order of the runs, since the chain check below replays them from oldest to
      // newest.
      manifests[d].push_back(outcomes[d].result->manifestKey);
    }
  }
  EXPECT_EQ(count(statements(), "BACKUP DATABASE"), 3) << "one full per database, shared by both destinations";
  // Three databases in each of the two later rounds, 3 x 2 = 6, again independent of the number of
  // destinations.
  EXPECT_EQ(count(statements(), "BACKUP LOG"), 6);
  const auto digests = bakDigests();
  for (int d = 0; d < 2; ++d) {
    std::map<std::string, std::vector<SqlBackupLsns>> chains;
    for (const std::string& key : manifests[d]) {
      const Json manifest = readManifest(d, key);
      for (const Json& e : manifest["databases"]) {
        EXPECT_NE(std::find(digests.begin(), digests.end(), rebuiltDigest(d, e)), digests.end()) << e["name"];
        const auto lsns = lsnsOfManifestEntry(e);
        ASSERT_TRUE(lsns);
        auto& chain = chains[e["name"].get<std::string>()];
        // Each backup is tested against the earlier ones before it joins the chain. The first is
        // tested against an empty chain, which its full has to satisfy.
        EXPECT_TRUE(extendsStoredChain(chain, *lsns)) << e["name"] << " in " << key;
        chain.push_back(*lsns);
      }
    }
    // Guards against a database that is missing from the manifests, which the loops above would
    // pass over silently.
    EXPECT_EQ(chains.size(), 3u);
  }
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace corvane::sql_testing

#include "services/jobs/runner_factory.h"

namespace corvane::sql_testing {
namespace {

// The default factory runs a SQL Server set once over every destination,
// with the process's own key service, vault, process seam and staging root.
TEST_F(SqlBackupRunnerTest, TheRunnerFactoryRunsSqlSetsOverEveryDestinationAtOnce) {
  addDatabase("Sales", 20);
  const BackupSet set = makeSet(fullOf({"Sales"}), 2);
  const RunnerFactory factory = defaultRunnerFactory();
  const RunnerKind& kind = factory.require("sql");
  // Being set tells the caller that this kind handles all the targets in one call.
  ASSERT_TRUE(kind.runAll);
  RunnerRequest request;
  request.set = &set;
  request.userId = kUser;
  std::vector<int> progressCalls(2, 0);
  std::vector<DestinationTarget> targets;
  for (std::size_t i = 0; i < 2; ++i) {
    DestinationTarget t;
    t.index = i;
    // Points into the set, as request.set does, so `set` must stay alive and unchanged until
    // runAll returns.
    t.destination = &set.destinations()[i];
    t.backend = backend(static_cast<int>(i));
    t.label = "Local PC " + std::to_string(i);
    t.streamConcurrency = 4;
    // `i` is captured by value because the loop variable is gone when the callback runs. The
    // counters are captured by reference, and the vector has its final size already, so each
    // target adds to its own element.
    t.onProgress = [&progressCalls, i](const RunnerProgress&) { ++progressCalls[i]; };
    targets.push_back(std::move(t));
  }
  const std::vector<RunnerResult> results = kind.runAll(request, targets);
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // results[i] belongs to targets[i], so the results have to keep the order of the targets.
    EXPECT_TRUE(results[i].success) << results[i].errorMessage.value_or("");
    EXPECT_EQ(readManifest(static_cast<int>(i), results[i].manifestKey)["databases"].size(), 1u);
    EXPECT_GT(progressCalls[i], 0);
  }
  // One dump for two targets shows that the factory really starts a single shared run and not one
  // run per destination.
  EXPECT_EQ(count(statements(), "BACKUP DATABASE"), 1);
  EXPECT_EQ(traitsForBackupType("sql").successNoun, "databases backed up");
}

}  // namespace
}  // namespace corvane::sql_testing
