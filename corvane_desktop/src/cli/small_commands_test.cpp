// status, devices, users, config, notifications, schedule, version and
// backup list/stop through the real executable.
#include "models/config_keys.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

// Seeds the local database directly, runs commands through cli(), then checks the exit code, the
// text or JSON printed and, for commands that write, the rows left behind. The two helpers build
// the rows most tests need: job() only returns a value that the caller must save, while addSet()
// saves at once. Many expectations are exact counts or whole output strings, so the tests rely on
// starting with no sets, jobs or settings of their own. Within a test the database carries over
// from one command to the next, so the order of the steps matters.
class SmallCommandsTest : public CliTest {
 protected:
  // The age in minutes decides which job counts as newest, so callers give distinct ages. Set id
  // and name are fixed to s1 and Docs, whether or not such a set was saved, and the 75 seconds are
  // what the list later prints as "1m 15s".
  BackupJob job(const std::string& id, const std::string& status, int minutesAgo) {
    const auto start = std::chrono::system_clock::now() - std::chrono::minutes(minutesAgo);
    return BackupJob({.id = id, .backupSetId = "s1", .backupSetName = "Docs", .jobType = "file", .status = status,
                      .startedAt = IsoTime::local(start), .durationSeconds = 75});
  }
  // No schedule type is given, so the listings show these sets with the default, "daily". The
  // destination path is only a placeholder, as no test here starts a backup.
  void addSet(const std::string& id, const std::string& name, bool enabled = true) {
    db().saveBackupSet(BackupSet({.id = id, .name = name, .enabled = enabled, .scheduleTime = "02:30",
                                  .destinations = {DestinationConfig(BackupDestination::localPc, "/tmp/x")}}));
  }
};

// The box is checked first on an empty database, then with jobs and a device id, because the two
// states fill different lines.
TEST_F(SmallCommandsTest, StatusShowsTheProtectionStateInABoxOrJson) {
  CliRun run = cli({"status"});
  ASSERT_EQ(run.exitCode, 0);
  const auto box = lines(run.out);
  // This has to be an ASSERT: the checks below index up to box[11], which would read past the end
  // of a shorter result.
  ASSERT_EQ(box.size(), 12u) << run.out;
  for (const std::string& line : box) {
    std::size_t chars = 0;
    // Counts characters, not bytes: a UTF-8 continuation byte has the form 10xxxxxx and is
    // skipped. The border ║ takes three bytes but adds one, so a line with borders or a dash still
    // has to come to 44.
    for (unsigned char c : line) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, 44u) << line;
  }
  EXPECT_EQ(box[3], "║ Account:  Not logged in                  ║");
  EXPECT_EQ(box[6], "║ Backup Sets:  0                          ║");
  EXPECT_EQ(box[8], "║ Last Backup:  Never                      ║");
  EXPECT_EQ(box[9], "║ Last Status:  —                          ║");

  // A newest job that failed puts the agent at risk, whatever came before.
  addSet("s1", "Docs");
  // These start 60, 59, 58 and 57 minutes ago, and j9 one minute ago. The failed job is therefore
  // the newest, and the state must be at-risk although four of five runs succeeded.
  for (int i = 0; i < 4; ++i) db().saveBackupJob(job("j" + std::to_string(i), "completed", 60 - i));
  db().saveBackupJob(job("j9", "failed", 1));
  db().saveSetting("device_id", "0123456789abcdef0123456789abcdef0123");  // 36 characters
  run = cli({"status", "--json"});
  ASSERT_EQ(run.exitCode, 0);
  Json status = parseJson(run.out);
  EXPECT_EQ(status["status"], "at-risk");
  EXPECT_EQ(status["recent_success"], 4);
  EXPECT_EQ(status["recent_failed"], 1);
  EXPECT_EQ(status["last_status"], "failed");
  EXPECT_EQ(status["active_sets"], 1);

  run = cli({"status"});
  // The id is cut to fit the box: 12 characters of border and label, 31 of the id and the closing
  // border make 44. Without the cut, a 36-character id would push the border out of line.
  EXPECT_NE(run.out.find("║ Device:   0123456789abcdef0123456789abcde║\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("║ Success/Fail: 4 / 1                      ║\n"), std::string::npos) << run.out;
}

// The mark before a set's name says it is enabled; how its last run went is
// said after the run's time, so a failed run never reads as a ✓.
TEST_F(SmallCommandsTest, ScheduleSaysEachSetsLastStatus) {
  // Both sets share one run time, so only the status can make their rows differ.
  const IsoTime hourAgo = IsoTime::local(std::chrono::system_clock::now() - std::chrono::hours(1));
  const struct {
    const char* name;
    std::optional<std::string> status;
    const char* shown;
  } cases[] = {{"Failed", "failed", " (failed)\n"}, {"Fine", "completed", " (completed)\n"}};
  int n = 0;
  for (const auto& c : cases) {
    db().saveBackupSet(BackupSet({.id = "s" + std::to_string(++n), .name = c.name, .enabled = true,
                                  .scheduleTime = "02:30", .lastRun = hourAgo, .lastRunStatus = c.status,
                                  .destinations = {DestinationConfig(BackupDestination::localPc, "/tmp/x")}}));
  }
  CliRun run = cli({"schedule", "list"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string row;
    // The search is case-sensitive, so "Failed" finds the set's name and not the "(failed)"
    // status. The line break is put back so that ends_with also proves that nothing follows the
    // status. If no line matches, row stays empty and the check fails.
    for (const std::string& line : lines(run.out))
      if (line.find(c.name) != std::string::npos) row = line + "\n";
    EXPECT_TRUE(row.ends_with(c.shown)) << run.out;
  }
  // Without a subcommand, schedule lists, so --json can follow it directly.
  const Json schedules = parseJson(cli({"schedule", "--json"}).out)["schedules"];
  ASSERT_EQ(schedules.size(), 2u);
  EXPECT_EQ(schedules[0]["last_run_status"], "failed");
  EXPECT_EQ(schedules[1]["last_run_status"], "completed");
}

// A count below 1 would list every job there is: it is refused with the usage.
TEST_F(SmallCommandsTest, BackupListRefusesACountBelowOne) {
  // Three jobs are stored so that the final call with a count of 2 really has one to leave out.
  for (int i = 0; i < 3; ++i) db().saveBackupJob(job("job" + std::to_string(i), "completed", 10 - i));
  for (const char* count : {"-5", "0"}) {
    SCOPED_TRACE(count);
    CliRun run = cli({"backup", "list", count});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("Usage: corvane backup list [N]"), std::string::npos) << run.out << run.err;
    // Looks for a job id as well as the usage, since a command could print the usage and still
    // list the jobs.
    EXPECT_EQ(run.out.find("job0"), std::string::npos) << run.out;
  }
  EXPECT_EQ(lines(cli({"backup", "list", "2"}).out).size(), 4u);  // header, rule, 2 rows
}

TEST_F(SmallCommandsTest, ConfigGetsDisplayKeysAndSetsSettingsRows) {
  CliRun run = cli({"config", "get", "theme", "--json"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(parseJson(run.out), Json({{"theme", "system"}}));

  // A key may be typed with hyphens; the confirmation and the stored row use the underscore form.
  run = cli({"config", "set", "backup-parallelism", "4"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "✓ backup_parallelism = 4\n");
  EXPECT_EQ(db().getSetting("backup_parallelism"), "4");

  // The settings row name is accepted by set as well, and get finds the same value under the
  // display name cdp_interval.
  ASSERT_EQ(cli({"config", "set", "cdp_interval_minutes", "30"}).exitCode, 0);
  EXPECT_EQ(cli({"config", "get", "cdp_interval"}).out, "cdp_interval = 30\n");

  run = cli({"config", "get", "nope"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "Unknown config key: nope\nAvailable keys: language, encryption_mode, cdp_enabled, cdp_interval, "
                     "bandwidth_limit, theme, backup_parallelism, supabase_url, supabase_anon_key, website_url, "
                     "account_timeout_seconds, "
                     "assistant_idle_timeout_seconds, ai_request_timeout_seconds, ai_snapshot_max_vectors, "
                     "update_server_url, "
                     "pinecone_control_plane_url\n");

  // A missing value gets its own message, apart from the one for an invalid value, and still names
  // what is accepted.
  run = cli({"config", "set", "theme"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: No value given for theme\nAccepted for theme: one of system, light, dark\n");
  EXPECT_EQ(cli({"config"}).exitCode, 1);
}

// What `config get` shows on a fresh machine is what the program uses, and
// `config set` takes it back: a user can always return to it.
TEST_F(SmallCommandsTest, ConfigGetShowsWhatIsUsedAndSetTakesItBack) {
  // Walks the program's own key table, so a key added there is covered here without a new case.
  // Its default must then be a value that config set accepts.
  for (const ConfigKey& key : configKeys()) {
    SCOPED_TRACE(key.name);
    const Json shown = parseJson(cli({"config", "get", key.name, "--json"}).out);
    const std::string value = shown.value(key.name, "");
    const std::string name = key.name;
    // These defaults are empty, so there is no value to feed back and the round trip is left out.
    if (name == "supabase_url" || name == "supabase_anon_key" || name == "website_url") {
      EXPECT_EQ(value, "") << "no account backend until one is set";
      continue;
    }
    ASSERT_FALSE(value.empty());
    const CliRun set = cli({"config", "set", key.name, value});
    EXPECT_EQ(set.exitCode, 0) << set.out;
    // Compares the whole JSON with the one read before the set, so storing the default explicitly
    // must not change how it is shown.
    EXPECT_EQ(parseJson(cli({"config", "get", key.name, "--json"}).out), shown);
  }
  EXPECT_EQ(cli({"config", "get", "update_server_url"}).out, "update_server_url = https://downloads.corvane.app\n");
}

TEST_F(SmallCommandsTest, ConfigSetKeepsWhatItConfirmsAndRefusesTheRest) {
  // Each value is confirmed only when `config get` then shows it.
  struct Kept {
    // The key and value as typed; row is the settings row they land in, stored the text kept
    // there, and shown the line config get prints. All three can differ: cdp_enabled "off" is
    // stored as "0" and shown as "false", and cdp_interval lands in cdp_interval_minutes. "Dark"
    // is lowered to "dark", and a trailing slash on an address is dropped.
    std::vector<std::string> set;
    std::string row, stored, shown;
  };
  // The cases share one database and run in order, so a repeated key also proves that a later
  // value replaces the earlier one, as "auto" does after "8".
  for (const Kept& k : std::vector<Kept>{
           {{"cdp_enabled", "true"}, "cdp_enabled", "1", "cdp_enabled = true"},
           {{"cdp_enabled", "off"}, "cdp_enabled", "0", "cdp_enabled = false"},
           {{"cdp_interval", "30"}, "cdp_interval_minutes", "30", "cdp_interval = 30"},
           {{"bandwidth_limit", "0"}, "bandwidth_limit_mbps", "0", "bandwidth_limit = 0"},
           {{"theme", "Dark"}, "theme", "dark", "theme = dark"},
           {{"language", "fr"}, "language", "fr", "language = fr"},
           {{"backup_parallelism", "8"}, "backup_parallelism", "8", "backup_parallelism = 8"},
           // Back to the automatic count, as `config get` shows it.
           {{"backup_parallelism", "auto"}, "backup_parallelism", "auto", "backup_parallelism = auto"},
           {{"supabase_url", "https://id.example.com/functions/v1/"}, "supabase_url",
            "https://id.example.com/functions/v1", "supabase_url = https://id.example.com/functions/v1"},
           {{"supabase_anon_key", "demo-public-key"}, "supabase_anon_key", "demo-public-key",
            "supabase_anon_key = demo-public-key"},
           {{"website_url", "http://127.0.0.1:41234/"}, "website_url", "http://127.0.0.1:41234",
            "website_url = http://127.0.0.1:41234"},
           {{"account_timeout_seconds", "15"}, "account_timeout_seconds", "15", "account_timeout_seconds = 15"},
           {{"update_server_url", "http://127.0.0.1:8080"}, "update_server_url", "http://127.0.0.1:8080",
            "update_server_url = http://127.0.0.1:8080"}}) {
    SCOPED_TRACE(k.set[0] + " " + k.set[1]);
    std::vector<std::string> args{"config", "set"};
    args.insert(args.end(), k.set.begin(), k.set.end());
    CliRun run = cli(args);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "✓ " + k.row + " = " + k.stored + "\n");
    EXPECT_EQ(db().getSetting(k.row), k.stored);
    EXPECT_EQ(cli({"config", "get", k.set[0]}).out, k.shown + "\n");
  }

  // What would not read back as given is refused, naming what is accepted, and nothing is stored.
  struct Refused {
    std::string key, value, accepted;
  };
  // The numbers sit at or near the limits: 601 is one above the highest timeout and 0 one below
  // the fewest workers. "0x10" would be 16, which is in range, so it is refused for its form.
  for (const Refused& r : std::vector<Refused>{
           {"bandwidth_limit", "lots", "whole Mbps from 0 (no limit) to 100000"},
           {"cdp_interval", "-7", "whole minutes from 1 to 1440"},
           {"cdp_interval", "0x10", "whole minutes from 1 to 1440"},
           {"cdp_enabled", "maybe", "true or false"},
           {"theme", "purple", "one of system, light, dark"},
           {"backup_parallelism", "0", "auto, or a whole number of file workers from 1 to 256"},
           {"supabase_url", "ftp://x.example.com", "an http:// or https:// address without blanks, user, query or fragment"},
           {"supabase_url", "https://user:pw@x.example.com", "an http:// or https:// address without blanks, user, query or fragment"},
           {"supabase_anon_key", "two words", "the backend's public key: printable characters without blanks"},
           {"account_timeout_seconds", "601", "whole seconds from 1 to 600"}}) {
    SCOPED_TRACE(r.key + " " + r.value);
    // Some rows still hold a value from the accepted cases, such as "dark" for theme, so equality
    // afterwards shows that a refusal neither overwrites nor clears it. The lookup result is used
    // directly, so each key listed here must be in the table.
    const auto before = db().getSetting(findConfigKey(r.key)->settingKey);
    CliRun run = cli({"config", "set", r.key, r.value});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "error: Invalid value for " + r.key + ": " + r.value + "\nAccepted for " + r.key + ": " + r.accepted + "\n");
    EXPECT_EQ(db().getSetting(findConfigKey(r.key)->settingKey), before);
  }
  // Keys outside the settings the program reads show what it uses when unset.
  EXPECT_EQ(cli({"config", "get", "ai_request_timeout_seconds"}).out, "ai_request_timeout_seconds = 300\n");
  CliRun run = cli({"config", "set", "bogus_key", "1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("Unknown config key: bogus_key\n"), std::string::npos) << run.out;
  // An unknown key must not leave a row behind either.
  EXPECT_FALSE(db().getSetting("bogus_key"));
  run = cli({"config", "set", "theme", "purple", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  // In JSON the accepted values get a field of their own, and the message drops the "error: "
  // prefix of the text form.
  EXPECT_EQ(parseJson(run.out), Json({{"error", "Invalid value for theme: purple"}, {"accepted", "one of system, light, dark"}}));
}

TEST_F(SmallCommandsTest, NotificationAddressesAreKeptLocallyAndTestSendsNothing) {
  // The domain has no dot, which is enough for a refusal.
  EXPECT_EQ(cli({"notifications", "add", "ops@example"}).out, "Error: Invalid email address: ops@example\n");
  ASSERT_EQ(cli({"notifications", "add", "ops@example.com"}).exitCode, 0);
  CliRun run = cli({"notifications", "add", "ops@example.com"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "Email already exists: ops@example.com\n");
  ASSERT_EQ(cli({"notifications", "add", "it@example.org"}).exitCode, 0);

  run = cli({"notifications", "list", "--json"});
  // Addresses come back in the order they were added, and the refused duplicate is not counted.
  EXPECT_EQ(parseJson(run.out), Json({{"notification_emails", {"ops@example.com", "it@example.org"}}, {"count", 2}}));

  // Nothing can be sent from here: say so and exit 1.
  run = cli({"notifications", "test"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("No test notification was sent"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("sent to"), std::string::npos) << run.out;

  // Written straight to the row, because add refuses a duplicate. Removing the address must take
  // out both copies, which the second remove confirms by finding nothing and exiting 1.
  db().saveSetting("notification_emails", "a@example.com,b@example.com,a@example.com");
  run = cli({"notifications", "remove", "a@example.com"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(db().getSetting("notification_emails"), "b@example.com");
  EXPECT_EQ(cli({"notifications", "remove", "a@example.com"}).exitCode, 1);
}

TEST_F(SmallCommandsTest, CommandsThatCannotActSayWhatTheyDidAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string inOut;
  };
  const std::vector<Case> cases = {
      {{"backup", "stop"}, "No backup was stopped"},
      {{"users", "invite", "a@example.com", "admin"}, "No invitation was sent to a@example.com"},
      {{"users", "invite", "a@example.com", "Admin"}, "Invalid role: Admin. Must be admin, operator, or viewer.\n"},
      {{"users", "remove", "a@example.com"}, "a@example.com was not removed"},
      {{"users", "role", "a@example.com", "anything"}, "The role of a@example.com was not changed"},
      {{"users", "list"}, "Team members cannot be listed here"},
      {{"users"}, "Usage: corvane users <list|invite|remove|role>\n"},
      {{"devices"}, "error: Not logged in. Run the GUI to sign in.\n"},
  };
  for (const Case& c : cases) {
    CliRun run = cli(c.args);
    EXPECT_EQ(run.exitCode, 1) << c.inOut;
    EXPECT_NE(run.out.find(c.inOut), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("✓"), std::string::npos) << run.out;
  }
  db().saveSetting("access_token", "token");
  db().saveSetting("device_id", "dev-1");
  CliRun run = cli({"devices"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(lines(run.out)[0], "This device: dev-1");
}

TEST_F(SmallCommandsTest, ScheduleAndBackupListShowTheRows) {
  addSet("s1", "Docs");
  addSet("s2", "Archive", false);
  CliRun run = cli({"schedule"});
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "2 backup sets:\n"
                     "    Archive                      daily      02:30  last: never\n"
                     "  ✓ Docs                         daily      02:30  last: never\n");
  run = cli({"schedule", "--json"});
  Json schedules = parseJson(run.out)["schedules"];
  ASSERT_EQ(schedules.size(), 2u);
  EXPECT_EQ(schedules[0]["name"], "Archive");
  EXPECT_EQ(schedules[0]["enabled"], false);
  EXPECT_TRUE(schedules[0]["last_run"].is_null());
  EXPECT_EQ(cli({"schedule", "show"}).out, "error: Usage: schedule {list}\n");

  EXPECT_EQ(cli({"backup", "list"}).out, "No backup jobs found.\n");
  for (int i = 0; i < 12; ++i) db().saveBackupJob(job("job" + std::to_string(100 + i), "completed", 100 - i));
  run = cli({"backup", "list", "abc"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(lines(run.out).size(), 12u);  // header, rule, 10 rows
  EXPECT_NE(lines(run.out)[2].find("job111"), std::string::npos);
  EXPECT_NE(lines(run.out)[2].find("1m 15s"), std::string::npos);
  run = cli({"backup", "list", "20", "--json"});
  Json jobs = parseJson(run.out)["jobs"];
  ASSERT_EQ(jobs.size(), 12u);
  EXPECT_EQ(jobs[0]["id"], "job111");
  EXPECT_EQ(cli({"backup"}).out, "error: Usage: corvane backup <start|list|stop>\n");
  EXPECT_EQ(cli({"backup", "go"}).out, "error: Unknown backup subcommand: go\n");
}

}  // namespace
}  // namespace corvane::clitest
