// Take-overs cut short or made at once, between installations of one account
// against the account-backend stand-in, through the executable: the
// account's answer lost (and its row not readable either), the machine that
// took the set over killed before or after the account recorded it, two
// machines taking one set over together, and a destination folder not
// connected on the machine that takes the set over. After each, exactly one
// machine stores into the set, the account names that machine, and its
// restore gives its own files; the others say why they do not.
#include <csignal>

#include "cli/take_over_test_fixture.h"

namespace corvane::clitest {
namespace {

constexpr const char* kSyncPath = "/functions/v1/backup-sets-sync";

class SetTakeOverFaultsE2eTest : public TakeOverMachinesTest {
 protected:
  void SetUp() override {
    TakeOverMachinesTest::SetUp();
    addMachine("b");
  }

  // Set `id` made and backed up on A, holding "<id>.txt" = "from A".
  fs::path madeAndBackedUpOnA(const std::string& id, const std::string& name, std::vector<fs::path> dests = {}) {
    const fs::path source = folder("src-" + id);
    writeFile(source / (id + ".txt"), "from A");
    makeOnA(id, name, source, "manual", std::move(dests));
    const CliRun run = cli({"backup", "start", name});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    return source;
  }

  standin::AccountBackendFault fault(const std::string& method, int status, bool after, bool held) {
    standin::AccountBackendFault f;
    f.method = method;
    f.pathPrefix = kSyncPath;
    f.status = status;
    f.body = status == 502 ? "<html>502 Bad Gateway</html>" : R"({"error":"unavailable"})";
    f.contentType = status == 502 ? "text/html" : "application/json";
    f.after = after;
    f.held = held;
    return f;
  }
  bool held() {
    return waitFor([&] { return server_->heldRequests() == 1; }, std::chrono::minutes(2));
  }

  // The one machine that stores into the set now, the account naming it, and
  // its restore giving its own file; the others refusing with their reason.
  void expectOneRunner(const std::string& id, const std::string& name, const fs::path& source,
                       const std::string& runner) {
    writeFile(source / (id + ".txt"), "from " + runner);
    std::string said;
    const std::size_t before = pointsOf(id);
    EXPECT_EQ(machinesThatRun(name, said), std::vector<std::string>{runner}) << said;
    EXPECT_EQ(pointsOf(id), before + 1);
    EXPECT_EQ(accountField(id, "owning_installation_id"), installationOf(runner));
    EXPECT_EQ(restoredFile(runner, name, id + ".txt"), "from " + runner);
  }
};

// A take-over is whole or not at all: whatever became of the account's
// answer or of the process, the account's row decides, and every record
// follows it once the machine that took the set over reaches the account.
TEST_F(SetTakeOverFaultsE2eTest, ATakeOverCutShortIsFinishedOrUndoneNeverLeftHalf) {
  struct Case {
    const char* id;
    // Takes "<id>" over on B under a fault; the machine that runs it after.
    std::function<std::string(const std::string& name)> drive;
  };
  const Case cases[] = {
      {"lost", [&](const std::string& name) {
         // Recorded, its answer a gateway's error page: written all the same.
         server_->addFault(fault("POST", 502, /*after=*/true, false));
         const CliRun run = on("b", {"sets", "take-over", name, "--confirm"});
         EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
         EXPECT_NE(run.out.find("is this machine's now"), std::string::npos) << run.out;
         return std::string("b");
       }},
      {"unknown", [&](const std::string& name) {
         // Recorded, its answer lost, and the row not readable either: not
         // known, said so (never success), settled by the next take-over.
         server_->addFault(fault("POST", 502, /*after=*/true, /*held=*/true));
         Spawned b = spawnOn("b", {"sets", "take-over", name, "--confirm"}, "take-over-unknown");
         EXPECT_TRUE(held());
         server_->addFault(fault("GET", 503, false, false));
         server_->releaseHeld();
         EXPECT_EQ(waitExit(b), 1) << b.output();
         EXPECT_NE(b.output().find("It is not known whether \"" + name + "\" was taken over"), std::string::npos)
             << b.output();
         EXPECT_EQ(b.output().find("✓"), std::string::npos) << b.output();
         const CliRun listed = on("b", {"sets", "list"});
         EXPECT_NE(listed.out.find("Take-over:   This machine's take-over of it is not settled yet"), std::string::npos)
             << listed.out;
         const CliRun again = on("b", {"sets", "take-over", name, "--confirm"});
         EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
         EXPECT_EQ(on("b", {"sets", "list"}).out.find("Take-over:"), std::string::npos);
         return std::string("b");
       }},
      {"killed-after", [&](const std::string& name) {
         // B killed while its write was on its way; the account records it
         // after: B's next take-over finds it recorded and finishes it.
         server_->addFault(fault("POST", 0, false, /*held=*/true));
         Spawned b = spawnOn("b", {"sets", "take-over", name, "--confirm"}, "take-over-killed-after");
         EXPECT_TRUE(held());
         killNow(b);
         server_->releaseHeld();
         EXPECT_TRUE(waitFor([&] { return accountField(name, "owning_installation_id") == installationOf("b"); },
                             std::chrono::minutes(2)));
         const CliRun again = on("b", {"sets", "take-over", name, "--confirm"});
         EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
         return std::string("b");
       }},
      {"killed-before", [&](const std::string& name) {
         // B killed before the account recorded anything: its owner record
         // stays on the destination. A's run then stores nothing and keeps
         // the set, saying why; B's background runner undoes the take-over
         // and A runs the set again.
         server_->addFault(fault("POST", 503, false, /*held=*/true));
         Spawned b = spawnOn("b", {"sets", "take-over", name, "--confirm"}, "take-over-killed-before");
         EXPECT_TRUE(held());
         killNow(b);
         server_->releaseHeld();
         EXPECT_EQ(recordedOwner(name), installationOf("b"));
         const CliRun a = cli({"backup", "start", name});
         EXPECT_NE(a.exitCode, 0);
         EXPECT_NE((a.out + a.err).find("that take-over was cut short"), std::string::npos) << a.out << a.err;
         EXPECT_FALSE(db().getBackupSet(name)->ownedByAnotherDevice());
         Spawned runner = spawnOn("b", {"--service"}, "runner-killed-before", {{"CORVANE_SERVICE_PASS_MS", "200"}});
         EXPECT_TRUE(waitFor([&] { return recordedOwner(name).empty(); }, std::chrono::minutes(2)))
             << runner.output() << logsOf("b");
         stopService(runner);
         EXPECT_EQ(waitExit(runner), 0);
         EXPECT_NE(logsOf("b").find("its owner records were put back"), std::string::npos) << logsOf("b");
         return std::string("a");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path source = madeAndBackedUpOnA(c.id, c.id);
    const std::string runner = c.drive(c.id);
    server_->clearFaults();
    EXPECT_EQ(recordedOwner(c.id), runner == "a" ? "" : installationOf(runner));
    expectOneRunner(c.id, c.id, source, runner);
  }
}

// Two machines take one set over at the same moment: the account records
// one; the other is refused, says why, and leaves the winner's record in
// place on the destination.
TEST_F(SetTakeOverFaultsE2eTest, OfTwoTakeOversAtOnceOneWinsAndTheOtherIsRefused) {
  addMachine("c");
  const fs::path source = madeAndBackedUpOnA("docs", "Docs");
  // B's write held at the account while C's whole take-over goes through.
  server_->addFault(fault("POST", 0, false, /*held=*/true));
  Spawned b = spawnOn("b", {"sets", "take-over", "Docs", "--confirm"}, "take-over-b");
  ASSERT_TRUE(held());
  const CliRun c = on("c", {"sets", "take-over", "Docs", "--confirm"});
  EXPECT_EQ(c.exitCode, 0) << c.out << c.err;
  server_->releaseHeld();
  EXPECT_EQ(waitExit(b), 1) << b.output();
  EXPECT_NE(b.output().find("\"Docs\" changed at the account while it was being taken over"), std::string::npos)
      << b.output();
  EXPECT_EQ(recordedOwner("docs"), installationOf("c"));
  EXPECT_TRUE(dbOf("b").getBackupSet("docs")->ownedByAnotherDevice());
  expectOneRunner("docs", "Docs", source, "c");
}

// A folder destination not connected on the machine that takes the set
// over is never passed over: the take-over is refused until it is
// connected. And the machine that gave a set up stores nothing into it once
// the account says another runs it, even where no owner record lies: its
// command line and its background runner ask the account.
TEST_F(SetTakeOverFaultsE2eTest, NoDestinationIsLeftWithoutTheNewOwnersRecord) {
  const fs::path nas = folder("nas");
  const fs::path source = madeAndBackedUpOnA("docs", "Docs", {nas});
  const fs::path unplugged = scratch() / "nas-unplugged";
  fs::rename(nas, unplugged);
  CliRun run = on("b", {"sets", "take-over", "Docs", "--confirm"});
  fs::rename(unplugged, nas);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("could not be written on Local PC (" + nas.string() + ")"), std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(accountField("docs", "owning_installation_id"), installationOf("a"));
  EXPECT_TRUE(dbOf("b").getBackupSet("docs")->ownedByAnotherDevice());
  // Still A's: A stores, B does not.
  std::string said;
  EXPECT_EQ(machinesThatRun("Docs", said), std::vector<std::string>{"a"}) << said;

  // Connected: taken over, recorded there; A stores nothing more, B's restore gives B's files.
  run = on("b", {"sets", "take-over", "Docs", "--confirm"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(recordedOwner("docs", nas), installationOf("b"));
  writeFile(source / "docs.txt", "from b");
  ASSERT_EQ(on("b", {"backup", "start", "Docs"}).exitCode, 0);
  const std::size_t points = pointsOf("docs", nas);
  writeFile(source / "docs.txt", "from a, later");
  EXPECT_NE(cli({"backup", "start", "Docs"}).exitCode, 0);
  EXPECT_EQ(pointsOf("docs", nas), points);
  EXPECT_EQ(restoredFile("b", "Docs", "docs.txt"), "from b");

  // A set whose destination holds no record of the take-over (its record
  // lost, or a take-over by an earlier build): the account decides, on the
  // command line and in the background runner alike.
  const fs::path mailSource = madeAndBackedUpOnA("mail", "Mail");
  ASSERT_EQ(on("b", {"sets", "take-over", "Mail", "--confirm"}).exitCode, 0);
  fs::remove(dest_ / ownerRecordKey(userId_, "mail"));
  writeFile(mailSource / "mail.txt", "from a, later");
  run = cli({"backup", "start", "Mail"});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE((run.out + run.err).find("\"Mail\" was taken over by device " + deviceOf("b")), std::string::npos)
      << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("(the account says so)"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(pointsOf("mail"), 1u);
  EXPECT_TRUE(db().getBackupSet("mail")->ownedByAnotherDevice());
}

// The runner of the machine that gave a set up, never told by its own
// synchronisation: due every hour, it asks the account before it stores.
TEST_F(SetTakeOverFaultsE2eTest, TheBackgroundRunnerOfTheMachineThatGaveTheSetUpAsksTheAccount) {
  const fs::path source = folder("src-mail");
  writeFile(source / "mail.txt", "from A");
  makeOnA("mail", "Mail", source, "hourly");
  ASSERT_EQ(cli({"backup", "start", "Mail"}).exitCode, 0);
  ASSERT_EQ(on("b", {"sets", "take-over", "Mail", "--confirm"}).exitCode, 0);
  fs::remove(dest_ / ownerRecordKey(userId_, "mail"));
  db().saveBackupSet(db().getBackupSet("mail")->copyWith(
      {.lastRun = IsoTime::local(std::chrono::system_clock::now() - std::chrono::hours(2))}));
  writeFile(source / "mail.txt", "from A, later");
  Spawned runner = spawnOn("a", {"--service"}, "runner-a", {{"CORVANE_SERVICE_PASS_MS", "200"}});
  EXPECT_TRUE(waitFor([&] { return db().getBackupSet("mail")->ownedByAnotherDevice(); }, std::chrono::minutes(2)))
      << runner.output() << logsOf("a");
  stopService(runner);
  EXPECT_EQ(waitExit(runner), 0);
  EXPECT_NE((logsOf("a") + runner.output()).find("(the account says so)"), std::string::npos) << logsOf("a");
  EXPECT_EQ((logsOf("a") + runner.output()).find("Backup Completed"), std::string::npos) << logsOf("a");
  EXPECT_EQ(pointsOf("mail"), 1u);
}

// The machine that gave a set up, not yet told, deletes it: nothing of the
// new owner's is deleted, at the account or on the destination, and it says
// why; the set is another device's there from then on.
TEST_F(SetTakeOverFaultsE2eTest, TheMachineThatGaveTheSetUpDeletesNothingOfTheNewOwners) {
  const fs::path source = madeAndBackedUpOnA("docs", "Docs");
  ASSERT_EQ(on("b", {"sets", "take-over", "Docs", "--confirm"}).exitCode, 0);
  ASSERT_EQ(on("b", {"backup", "start", "Docs"}).exitCode, 0);
  const CliRun run = cli({"sets", "delete", "Docs"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("\"Docs\" was not deleted: it was taken over by device " + deviceOf("b")),
            std::string::npos)
      << run.out << run.err;
  EXPECT_TRUE(accountHolds("docs"));
  EXPECT_EQ(accountField("docs", "owning_installation_id"), installationOf("b"));
  EXPECT_EQ(pointsOf("docs"), 2u);
  EXPECT_TRUE(db().getBackupSet("docs")->ownedByAnotherDevice());
  expectOneRunner("docs", "Docs", source, "b");
}

}  // namespace
}  // namespace corvane::clitest
