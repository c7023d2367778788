// `sets`: creation checks, secrets kept off the command line and out of the
// JSON listing, e-mail policy, upload caps, deletion, and the exit codes of
// names that match nothing or more than one set.
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

// Tests here judge a command by its exit code and exact text, then by the row it left in the
// database, since a right message alone would not show that the change was stored.
class SetsCommandTest : public CliTest {
 protected:
  // Reads the database afresh on each call, so a set taken before a command does not show what
  // that command changed; call it again afterwards. A wrong count fails the test but does not stop
  // it, and with no set at all an empty BackupSet is returned, because front() on an empty vector
  // is undefined.
  BackupSet onlySet() {
    auto sets = db().getBackupSets();
    EXPECT_EQ(sets.size(), 1u);
    return sets.empty() ? BackupSet({}) : sets.front();
  }
};

TEST_F(SetsCommandTest, BareSetsPrintsItsUsage) {
  CliRun run = cli({"sets"});
  EXPECT_EQ(run.exitCode, 1);
  // One heading and six command lines. A verb added to the usage text changes this count, and the
  // index of the take-over line below if it is printed before it.
  EXPECT_EQ(lines(run.out).size(), 7u) << run.out;
  EXPECT_EQ(lines(run.out)[0], "Usage:");
  EXPECT_EQ(lines(run.out)[6], "  corvane sets take-over <set-name> --confirm");
}

TEST_F(SetsCommandTest, CreateRefusesIncompleteArgumentsBeforeWritingAnything) {
  const std::string src = folder("src").string();
  const std::string aFile = (scratch() / "a-file").string();
  // A real file, so the last two cases fail because the path is of the wrong kind and not because
  // it is missing.
  writeFile(aFile, "not a folder");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each args list is what follows `sets create`, so the first, empty one runs the bare command.
  // The error is the text without the "error: " prefix and the newline, which the loop adds.
  const std::vector<Case> cases = {
      {{}, "Usage: corvane sets create file <name> --source <p>[,<p>...] --dest local --local-path <p>"},
      {{"sql", "X"}, "CLI create currently supports type=file only. Server types (hyperv/sql/sysstate/bmr) need the GUI."},
      {{"file"}, "Set name is required after \"file\""},
      // Names are stored as JSON text: empty and non-UTF-8 names are refused
      // here instead of failing every later use of the set.
      {{"file", "", "--source", src}, "Set name cannot be empty"},
      {{"file", "  ", "--source", src}, "Set name cannot be empty"},
      {{"file", "bad\xFFname", "--source", src}, "Set name \"bad\\xFFname\" is not valid UTF-8"},
      {{"file", "X", "--source", src + "\xC0\xAF"}, "Argument \"" + src + "\\xC0\\xAF\" is not valid UTF-8"},
      {{"file", "X", "--dest", "local"}, "--source <path>[,<path>...] is required"},
      {{"file", "X", "--source", " , ,"}, "--source list cannot be empty"},
      {{"file", "X", "--source", src, "--dest", "Local"},
       "Unknown --dest \"Local\" (expected: local, network, cloud, s3-compat, azure-blob)"},
      {{"file", "X", "--source", src, "--dest", "network_pc"}, "--local-path is required for --dest network_pc"},
      {{"file", "X", "--source", src, "--dest", "s3", "--s3-endpoint", "http://h", "--s3-bucket", "b"},
       "--dest s3-compat requires --s3-access-key (and: secret_key)"},
      {{"file", "X", "--source", src, "--dest", "azure", "--azure-account", "a", "--azure-container", "c"},
       "--dest azure-blob requires --azure-account, --azure-container, --azure-key"},
      // An option without its value, or one the command does not know, is
      // a usage error.
      {{"file", "X", "--source", src, "--local-path"},
       "Option --local-path needs a value. Usage: corvane sets create file <name> --source <p>[,<p>...] --dest "
       "local --local-path <p>"},
      // Paths that could never work: a source that is not there, a folder
      // destination that is a file.
      {{"file", "X", "--source", src + "/missing", "--local-path", src},
       "--source " + src + "/missing does not exist"},
      {{"file", "X", "--source", src, "--local-path", aFile}, "--local-path " + aFile + " is a file, not a folder"},
      {{"file", "X", "--source", src, "--dest", "network", "--local-path", aFile},
       "--local-path " + aFile + " is a file, not a folder"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"sets", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun run = cli(args);
    EXPECT_EQ(run.exitCode, 1) << c.error;
    // Compares the whole output, so a refusal that also printed a success line or a second error
    // would fail.
    EXPECT_EQ(run.out, "error: " + c.error + "\n");
  }
  // One look after the loop covers every case: a set stored by any of them would still be here.
  EXPECT_TRUE(db().getBackupSets().empty());
}

TEST_F(SetsCommandTest, CreateStoresAFileSetAndRefusesTheSameNameInAnyCase) {
  const std::string a = folder("a").string(), b = folder("b").string(), store = folder("store").string();
  // The source list is untidy on purpose: blanks around the first path and an empty entry between
  // the two commas. Trimming and dropping the empty entry must leave exactly {a, b}, in the order
  // given.
  CliRun run = cli({"sets", "create", "file", "Docs", "--source", " " + a + " ,," + b, "--local-path", store});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  // The id is made by the command, so it is read back from the stored set to build the expected
  // text.
  const BackupSet set = onlySet();
  EXPECT_EQ(run.out, "✓ Created backup set \"Docs\"\n  ID:          " + set.id() +
                         "\n  Type:        file\n  Source(s):   " + a + ", " + b +
                         "\n  Destination: Local PC (" + store + ")\n");
  EXPECT_EQ(set.includePaths(), (std::vector<std::string>{a, b}));
  // Run only by hand: "manual" without a date (and so without a time), the
  // form the window's editor shows as Manual.
  EXPECT_EQ(set.scheduleType(), "manual");
  EXPECT_FALSE(set.scheduleDate());
  EXPECT_FALSE(set.scheduleTime());
  EXPECT_FALSE(set.emailNotification());
  EXPECT_TRUE(set.remoteDirty());
  EXPECT_EQ(set.destination(), BackupDestination::localPc);

  // Differs from the stored "Docs" only in case. The refusal repeats the name as it was typed, not
  // as it is stored.
  run = cli({"sets", "create", "file", "docs", "--source", a, "--local-path", store});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: A backup set named \"docs\" already exists\n");

  run = cli({"sets", "list"});
  EXPECT_EQ(run.exitCode, 0);
  // An exact match of the whole listing, so it also shows that the refused "docs" left no second
  // entry. The blanks after "Excludes:" and the empty line at the end belong to the format.
  EXPECT_EQ(run.out, "Docs (active)\n  Type:        Files\n  Schedule:    manual\n  Destinations: Local PC (" + store +
                         ")\n  VSS:         enabled\n  Email:       off\n  CDP:         disabled\n  Folders:     " + a +
                         ", " + b + "\n  Excludes:    \n  Size:        Not scanned yet\n\n");
}

// A set made here records this machine's device id as its owner at once
// when the device is registered, so no other machine of the account can
// take it; before registration it has none (the window records it then).
TEST_F(SetsCommandTest, CreateRecordsThisMachineAsOwnerWhenRegistered) {
  const std::string a = folder("a").string(), store = folder("store").string();
  ASSERT_EQ(cli({"sets", "create", "file", "Before", "--source", a, "--local-path", store}).exitCode, 0);
  const std::string device = "0a1b2c3d-0000-4000-8000-00000000abcd";
  // Saved between the two creations: "Before" is made with no device id stored, "After" with one.
  db().saveSetting("device_id", device);
  ASSERT_EQ(cli({"sets", "create", "file", "After", "--source", a, "--local-path", store}).exitCode, 0);
  for (const BackupSet& set : db().getBackupSets()) {
    SCOPED_TRACE(set.name());
    // "Before" must still have no owner although the device id is known by now: creating "After"
    // does not fill in older sets. Both branches are optionals so that the missing owner can be
    // compared as nullopt.
    EXPECT_EQ(set.owningDeviceId(), set.name() == "After" ? std::optional<std::string>(device) : std::nullopt);
    EXPECT_FALSE(set.isRemoteMirror());
    EXPECT_TRUE(set.remoteDirty());
  }
}

// Relative destination and source folders name the folders they named where
// the set was created, whatever folder later commands run from.
TEST_F(SetsCommandTest, RelativeFoldersAreStoredAbsolute) {
  const fs::path work = folder("work");
  fs::create_directories(work / "src");
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is changed only around the command and
  // put back before the first assertion; a failed ASSERT would otherwise leave later tests running
  // in this folder. Only "src" exists in it: the command must accept a destination, "store/sub",
  // that was not there beforehand.
  fs::current_path(work);
  CliRun run = cli({"sets", "create", "file", "Rel", "--source", "src", "--local-path", "store/sub"});
  fs::current_path(before);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const BackupSet set = onlySet();
  EXPECT_EQ(set.destinations().front().localPath(), (work / "store" / "sub").string());
  EXPECT_EQ(set.includePaths(), std::vector<std::string>{(work / "src").string()});
  EXPECT_NE(run.out.find("Local PC (" + (work / "store" / "sub").string() + ")"), std::string::npos) << run.out;
}

TEST_F(SetsCommandTest, SecretsComeFromStandardInputOrTheEnvironmentAndNeverShowInTheListing) {
  const std::string src = folder("src").string();
  const std::string secret = "s3-secret-from-stdin/0123";
  // Complete but for the secret key, which each call below supplies in its own way.
  const std::vector<std::string> s3 = {"--dest", "s3-compat", "--s3-endpoint", "http://127.0.0.1:9", "--s3-bucket",
                                       "bkt", "--s3-access-key", "AKID"};
  auto create = [&](const std::string& name, std::vector<std::string> extra, const std::string& input = "",
                    const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args{"sets", "create", "file", name, "--source", src};
    args.insert(args.end(), s3.begin(), s3.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return cli(args, input, env);
  };
  // Gives "<no set>" when no set has that name and an empty string when the set lacks the key, so
  // a failure tells the two apart.
  auto storedSecret = [&](const std::string& name, const char* key) {
    for (const BackupSet& s : db().getBackupSets())
      if (s.name() == name) return s.destinations().front().cloudConfig()->value(key, std::string());
    return std::string("<no set>");
  };

  // The newline that ends the input is not part of the secret: the stored value must equal it
  // without the line end.
  CliRun run = create("FromStdin", {"--s3-secret-key", "-"}, secret + "\n");
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(storedSecret("FromStdin", "secret_key"), secret);

  run = create("FromEnv", {}, "", {{"CORVANE_S3_SECRET_KEY", "env-secret"}});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(storedSecret("FromEnv", "secret_key"), "env-secret");

  // A secret written out as an argument is accepted, with a warning on standard error only. The
  // two runs above expect that stream to be empty, so the warning is tied to this form.
  run = create("Literal", {"--s3-secret-key", "literal-secret"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.err.find("--s3-secret-key on the command line is visible to other processes"), std::string::npos)
      << run.err;

  // With "-" and nothing to read, the command fails instead of storing an empty secret. No set is
  // made, which the count of four below relies on.
  run = create("EmptyStdin", {"--s3-secret-key", "-"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: Invalid argument(s): --s3-secret-key -: nothing was read from standard input\n");

  // Spelled out in full because the helper adds the S3 options. The Azure key is stored under
  // "access_key", where the S3 secret is under "secret_key".
  run = cli({"sets", "create", "file", "Blob", "--source", src, "--dest", "azure-blob", "--azure-account", "acct",
             "--azure-container", "c", "--azure-key", "-"},
            "azure-key-from-stdin\n");
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(storedSecret("Blob", "access_key"), "azure-key-from-stdin");

  run = cli({"sets", "list", "--json"});
  ASSERT_EQ(run.exitCode, 0);
  // The S3 access key id, AKID, must stay hidden as well, not only the secrets.
  for (const char* leaked : {"s3-secret-from-stdin", "env-secret", "literal-secret", "azure-key-from-stdin", "AKID"})
    EXPECT_EQ(run.out.find(leaked), std::string::npos) << leaked;
  Json listing = parseJson(run.out);
  ASSERT_EQ(listing["sets"].size(), 4u);
  // The listing carries the destinations as a string that itself holds JSON, hence the second
  // parse. Entry 0 is expected to be "Blob" although it was created last, so the listing does not
  // follow the order of creation.
  Json destinations = Json::parse(listing["sets"][0]["destinations"].get<std::string>());
  EXPECT_EQ(destinations[0]["cloud_config"]["account"], "acct");
  EXPECT_EQ(destinations[0]["cloud_config"]["access_key"], "********");
}

TEST_F(SetsCommandTest, EmailPolicyAndBandwidthChangeOnlyTheirFields) {
  const std::string src = folder("src").string(), store = folder("store").string();
  ASSERT_EQ(cli({"sets", "create", "file", "Docs", "--source", src, "--local-path", store}).exitCode, 0);
  // A new set starts with the sync mark on. It is cleared here so that the checks below show which
  // command turns it on again.
  db().saveBackupSet(onlySet().copyWith({.remoteDirty = false}));

  // Both arguments are matched in any case, and "fail" is a short form of "only-on-failure". The
  // reply shows the stored name and the policy in words, not what was typed.
  CliRun run = cli({"sets", "email", "DOCS", "FAIL"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "✓ \"Docs\" email policy: only on warnings/failures\n");
  EXPECT_TRUE(onlySet().emailOnlyOnFailure());
  EXPECT_FALSE(onlySet().remoteDirty());  // the e-mail policy leaves the sync mark alone

  run = cli({"sets", "email", "Docs", "maybe"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "Unknown mode: maybe (expected on|off|only-on-failure)\n");
  // An unknown mode returns before anything is saved, so the policy set by the first command still
  // stands.
  EXPECT_TRUE(onlySet().emailNotification());

  run = cli({"sets", "bandwidth", "Docs", "1500"});
  EXPECT_EQ(run.exitCode, 0);
  // 1500 / 1000.0 is 1.5, printed with two decimals as 1.50.
  EXPECT_EQ(run.out, "✓ \"Docs\" upload bandwidth: 1500 kbps (~1.50 Mbps)\n");
  EXPECT_EQ(onlySet().bandwidthLimitKbps(), 1500);
  // Unlike the e-mail policy, a changed cap marks the set for synchronisation.
  EXPECT_TRUE(onlySet().remoteDirty());

  // "fast" is no integer and -3 is not above zero; both get the same message, and neither reaches
  // the save.
  for (const char* bad : {"-3", "fast"}) {
    run = cli({"sets", "bandwidth", "Docs", bad});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, std::string("error: ") + bad + " must be a positive integer or \"off\"\n");
  }
  // Zero is not refused like -3: it is compared as text with "off" and "unlimited" before any
  // number is parsed, and removes the cap, leaving no value rather than a stored 0.
  run = cli({"sets", "bandwidth", "Docs", "0"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(onlySet().bandwidthLimitKbps());
}

// Every command that takes a set name refuses one two sets share (another
// device's among them) the same way, naming each set with its id and whose
// it is; the id then chooses one. Before, `restore list` and `restore run`
// read both sets' restore points as one set's.
TEST_F(SetsCommandTest, NamesThatMatchNothingOrSeveralSetsAreRefused) {
  const std::string src = folder("src").string();
  // Builds the rows directly, since `sets create` refuses a name that differs from an existing one
  // only in case. The last argument makes the set another device's.
  auto set = [&](const std::string& id, const std::string& name, bool another) {
    return BackupSet({.id = id, .name = name, .includePaths = {src},
                      .destinations = {DestinationConfig(BackupDestination::localPc, folder("s" + id).string())},
                      .isRemoteMirror = another});
  };
  db().saveBackupSet(set("1", "Docs", false));
  db().saveBackupSet(set("2", "docs", true));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // "DOCS" is spelled like neither stored name, yet matches both.
  const std::string multiple =
      "error: Multiple sets named \"DOCS\" (2): \"Docs\" (id 1, this machine's); \"docs\" (id 2, another device's). "
      "To choose one, give its id in place of the name (or rename one of them in the window)\n";
  // The number of matches is checked before the owner: "DOCS" is reported as ambiguous although
  // one of the two is another device's, and only the id "2" gets as far as the owner's refusal. An
  // unknown name given to `sets delete` first goes through the search for unreadable rows, and is
  // refused when that deletes nothing.
  const std::vector<Case> cases = {
      {{"backup", "start", "DOCS"}, multiple},
      {{"backup", "run", "DOCS"}, multiple},
      {{"restore", "list", "DOCS"}, multiple},
      {{"restore", "run", "DOCS", "--output", "x"}, multiple},
      {{"sets", "delete", "DOCS"}, multiple},
      {{"sets", "bandwidth", "DOCS", "100"}, multiple},
      {{"sets", "email", "DOCS", "off"}, multiple},
      {{"sets", "email", "2", "off"}, "error: \"docs\" is owned by another device — change it there.\n"},
      {{"sets", "bandwidth", "2", "100"}, "error: \"docs\" is owned by another device — change it there.\n"},
      {{"sets", "delete", "2"}, "error: \"docs\" is owned by another device — delete it there.\n"},
      {{"backup", "start", "Nope"}, "error: Backup set \"Nope\" not found\n"},
      {{"backup", "start"}, "error: Usage: corvane backup start <set-name>\n"},
      {{"restore", "list", "Nope"}, "error: Backup set \"Nope\" not found\n"},
      {{"restore", "run", "Nope", "--output", "x"}, "error: Backup set \"Nope\" not found\n"},
      {{"sets", "delete", "Nope"}, "error: Backup set \"Nope\" not found\n"},
      {{"sets", "bandwidth", "Nope", "5"}, "error: Backup set \"Nope\" not found\n"},
  };
  for (const Case& c : cases) {
    CliRun run = cli(c.args);
    EXPECT_EQ(run.exitCode, 1) << c.out;
    EXPECT_EQ(run.out, c.out);
  }
  // None of the refused deletions removed a row.
  EXPECT_EQ(db().getBackupSets().size(), 2u);

  CliRun run = cli({"backup", "start", "Nope", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  // With --json the same message comes as an object with the single key "error", without the
  // "error: " prefix.
  EXPECT_EQ(parseJson(run.out), Json({{"error", "Backup set \"Nope\" not found"}}));

  // The id chooses one of them.
  run = cli({"sets", "email", "1", "off"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.out, "✓ \"Docs\" email policy: off\n");
  // No backup was ever run for this set: listing its restore points still succeeds.
  run = cli({"restore", "list", "1"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;

  // Removed through the database because the command refuses another device's set. After this
  // "DOCS" matches one set only and is no longer ambiguous.
  db().deleteBackupSet("2");
  // Signed out: the deletion waits for the next synchronisation, and says so.
  run = cli({"sets", "delete", "DOCS"});
  // Without a signed-in account, setsDelete passes no API to the deletion. The set still goes from
  // this machine, so the command succeeds and only its text differs.
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out,
            "✓ Deleted \"Docs\" on this machine. The account could not be told (not signed in); the window tells it "
            "at its next synchronisation.\n");
  EXPECT_TRUE(db().getBackupSets().empty());
  // The row is gone, but this setting, keyed by the deleted set's id, stays behind.
  EXPECT_EQ(db().getSetting("set_deleted_here:1"), "");
}

}  // namespace
}  // namespace corvane::clitest
