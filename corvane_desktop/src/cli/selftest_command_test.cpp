// selftest through the real executable: the harness's options, output and
// exit codes, and the encryption suite on the scratch machine.
#include <sys/wait.h>
#include <unistd.h>

#include "cli/selftest_runner.h"
#include "platform/installation_id.h"
#include "platform/temporary_owner.h"
#include "services/keys/encryption_key_service.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

// Gives each selftest child a TMPDIR inside the test's own folders, so a test can plant leftovers
// there and check exactly what a run leaves behind.
class SelftestCommandTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    tmp_ = folder("tmp");
  }
  CliRun selftest(std::vector<std::string> args) {
    args.insert(args.begin(), "selftest");
    return cli(args, "", {{"TMPDIR", tmp_.string()}});
  }
  fs::path tmp_;
};

TEST_F(SelftestCommandTest, UsageRefusalsAndUnknownSubcommands) {
  const std::string usage = readFile(fs::path(CORVANE_CLI_TESTDATA) / "selftest_usage.txt");
  // --json alone names no subcommand, so it gets the same plain usage text and exit code 1 as an
  // empty command line.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--json"}}) {
    CliRun run = selftest(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, usage);
  }
  // Without a subcommand before it, --confirm is itself taken as the subcommand's name.
  CliRun run = selftest({"--confirm"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "Unknown selftest subcommand: --confirm\n\n" + usage);

  // A missing --confirm exits with 2, apart from the 1 of a usage error, and the refusal stays
  // plain text even when --json is given.
  run = selftest({"service", "--json"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out,
            "selftest service is DESTRUCTIVE — it installs, starts, stops, and uninstalls the platform service.\n"
            "Re-run with --confirm to proceed.\n");
  run = selftest({"hyperv", "--vm", "x"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(lines(run.out).back(), "Re-run with --confirm to proceed.");

  // "--vm" as the last argument names no VM: a usage error, nothing runs.
  run = selftest({"hyperv", "--confirm", "--vm"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: Option --vm needs a value. Usage: corvane selftest hyperv --vm <name> --confirm\n");
  // On a host without Hyper-V the suite stops at its first step, skipped,
  // with nothing to clean up.
  run = selftest({"hyperv", "--confirm", "--vm", "x"});
  EXPECT_EQ(run.exitCode, 2);
  const auto out = lines(run.out);
  // The three lines are the suite's heading, its one step and the totals. The step's duration
  // varies, so the checks compare the text before and after it; rfind(text, 0) == 0 means "starts
  // with text".
  ASSERT_EQ(out.size(), 3u) << run.out;
  EXPECT_EQ(out[0], "── selftest.hyperv [Windows]");
  EXPECT_EQ(out[1].rfind("[SKIP]  hyperv.detect                        (", 0), 0u) << out[1];
  EXPECT_TRUE(out[1].ends_with("ms)  Hyper-V role not installed on this host")) << out[1];
  EXPECT_EQ(out[2], "0 passed, 0 failed, 1 skipped");
}

TEST_F(SelftestCommandTest, EncryptionSuitePassesOnAThrowAwayKeyStore) {
  // A machine keystore that must come out untouched.
  const fs::path keystore = scratch() / "programdata" / "Corvane" / "encryption" / "service-keystore.bin";
  writeFile(keystore, "keystore bytes");
  CliRun run = selftest({"encryption", "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  Json result = parseJson(run.out);
  // The encryption suite sets no platform, and the JSON then leaves the key out instead of holding
  // a null.
  EXPECT_FALSE(result.contains("platform"));
  EXPECT_EQ(result["suite"], "encryption");
  EXPECT_EQ(result["passed"], 7);
  std::vector<std::string> names;
  for (const Json& s : result["steps"]) {
    names.push_back(s["name"]);
    EXPECT_EQ(s["status"], "pass") << s.dump();
    EXPECT_TRUE(s["duration_ms"].is_number_integer());
  }
  // The order matters as much as the names, because the steps share one key service: dekRotation,
  // for example, unlocks with the pass phrase that changePassphrase put in place.
  EXPECT_EQ(names, (std::vector<std::string>{"encryption.setPassphrase", "encryption.roundTrip1MiB",
                                             "encryption.lockUnlock", "encryption.wrongPassphrase",
                                             "encryption.changePassphrase", "encryption.dekRotation",
                                             "encryption.auditLog"}));
  EXPECT_EQ(readFile(keystore), "keystore bytes");
  // No key files of the suite are left anywhere: not in the user's folder, not in the temporary one.
  EXPECT_FALSE(fs::exists(scratch() / "appdata" / "Corvane" / "encryption"));
  EXPECT_TRUE(fs::is_empty(tmp_));
  // The suite's operations are in the machine's audit log.
  auto events = db().db().query("SELECT event_type FROM encryption_audit_log ORDER BY id");
  // A lower bound is enough here, since one step can make several key-service calls: lockUnlock
  // both locks and unlocks.
  EXPECT_GE(events.size(), 7u);

  run = selftest({"encryption"});
  EXPECT_EQ(run.exitCode, 0);
  const auto out = lines(run.out);
  // One heading, seven steps and the totals line make nine.
  ASSERT_EQ(out.size(), 9u) << run.out;
  EXPECT_EQ(out[0], "── selftest.encryption");
  EXPECT_EQ(out[1].rfind("[PASS]  encryption.setPassphrase             (", 0), 0u) << out[1];
  EXPECT_EQ(out[8], "7 passed, 0 failed, 0 skipped");

  // Audit writes that fail from now on: the two runs' events above are still
  // there, but none is this run's, so the audit step fails.
  db().db().execute("CREATE TRIGGER audit_frozen BEFORE INSERT ON encryption_audit_log BEGIN "
                    "SELECT RAISE(ABORT, 'audit log is read-only'); END");
  // The trigger aborts inserts but leaves the log readable. The suite notes the newest entry's id
  // before its first step and accepts just the entries above it, so the older setPassphrase rows
  // do not count and the first event it looks for is reported missing.
  run = selftest({"encryption", "--json"});
  EXPECT_NE(run.exitCode, 0) << run.out;
  result = parseJson(run.out);
  ASSERT_EQ(result["steps"].size(), 7u) << run.out;
  const Json audit = result["steps"][6];
  EXPECT_EQ(audit["name"], "encryption.auditLog");
  EXPECT_EQ(audit["status"], "fail") << audit.dump();
  EXPECT_EQ(audit.value("message", ""), "Bad state: audit log missing expected event setPassphrase") << audit.dump();
  // A failed audit write does not fail the key operation that caused it, so the six steps before
  // the audit check still pass.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(result["steps"][i]["status"], "pass") << result["steps"][i].dump();
}

// The throw-away key store of an encryption self-test that was killed (its
// owner tag names a process that is gone) is removed by the next one; the
// store of a self-test still running stays.
TEST_F(SelftestCommandTest, TheKeyStoreOfAKilledEncryptionSelftestIsRemovedByTheNext) {
  const pid_t gone = ::fork();
  // _exit ends the child without running the test program's exit handlers or flushing the buffers
  // it copied. The parent then has to reap it: until waitpid returns, the dead child would remain
  // as a zombie and its pid would still be taken.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // This machine's tag, as a process of this machine writes it (its machine
  // folder holds the installation's id), with the pid swapped.
  (void)installationId();
  // Swaps the pid in front of the first '-' and keeps the rest of the tag, so if the tag for 42
  // were "42-abc", tagOf(7) would give "7-abc". The 42 is a placeholder that is cut off again.
  auto tagOf = [](pid_t pid) {
    const std::string own = temporaryOwnerTag(42);
    return std::to_string(pid) + own.substr(own.find('-'));
  };
  const fs::path killed = tmp_ / ("cv_selftest_enc_" + tagOf(gone));
  // The test's own pid serves as the live owner, since this process is sure to outlast the child
  // run.
  const fs::path running = tmp_ / ("cv_selftest_enc_" + tagOf(::getpid()));
  writeFile(killed / "appdata" / "Corvane" / "encryption" / "keystore.bin", "a killed run's key store");
  writeFile(running / "appdata" / "keystore.bin", "a running self-test's key store");
  const CliRun run = selftest({"encryption"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp_)) left.push_back(e.path().filename().string());
  // Comparing the whole listing checks three things at once: the killed run's folder is gone, the
  // live one's is kept, and the run just made has removed its own.
  EXPECT_EQ(left, std::vector<std::string>{running.filename().string()});
}

TEST_F(SelftestCommandTest, RunAllWithoutConfirmSkipsTheDestructiveSuitesAndExitsTwo) {
  CliRun run = selftest({"--all"});
  EXPECT_EQ(run.exitCode, 2) << run.out;
  const auto out = lines(run.out);
  ASSERT_GE(out.size(), 8u);
  // The encryption suite comes first and its durations vary, so the comparison covers the last
  // eight lines, whose text is fixed: the suites skipped here show 0ms. The size check above keeps
  // out.end() - 8 within the vector.
  const std::vector<std::string> tail(out.end() - 8, out.end());
  EXPECT_EQ(tail[0], "── selftest.service [Windows]");
  EXPECT_EQ(tail[1], "[SKIP]  service.suite                        (0ms)  pass --confirm to run the destructive service suite");
  EXPECT_EQ(tail[2], "0 passed, 0 failed, 1 skipped");
  EXPECT_EQ(tail[3], "── selftest.hyperv [Windows]");
  EXPECT_EQ(tail[4], "[SKIP]  hyperv.detect                        (0ms)  Hyper-V role not detected on this host");
  EXPECT_EQ(tail[5], "0 passed, 0 failed, 1 skipped");
  EXPECT_EQ(tail[6], "");
  // The seven passes are the encryption steps; the two skips are the one placeholder step of each
  // Windows suite.
  EXPECT_EQ(tail[7], "selftest summary: 7 passed, 0 failed, 2 skipped across 3 suites");

  // With --all present, the word in the subcommand's place has no effect, not even as an unknown
  // subcommand.
  run = selftest({"ignored", "--all", "--json"});
  EXPECT_EQ(run.exitCode, 2);
  Json all = parseJson(run.out);
  EXPECT_EQ(all["suite"], "all");
  ASSERT_EQ(all["results"].size(), 3u);
  // The whole object is compared, so an added or missing key fails the test too. The extra braces
  // around the step make "steps" an array with one object in it.
  EXPECT_EQ(all["results"][1], Json({{"suite", "service"}, {"platform", "Windows"}, {"passed", 0}, {"failed", 0},
                                     {"skipped", 1},
                                     {"steps", {{{"name", "service.suite"}, {"status", "skip"}, {"duration_ms", 0},
                                                 {"message", "pass --confirm to run the destructive service suite"}}}}}));
}

// Run-all: the encryption suite leaves the key service locked; the Hyper-V
// suite after it gets the key the machine keystore holds again.
TEST_F(SelftestCommandTest, RunAllUnlocksTheKeystoreKeyBeforeTheHypervSuite) {
  EncryptionKeyService& keys = EncryptionKeyService::instance();
  keys.setPassphrase("correct horse battery");
  keys.setBackgroundRotationAllowed(true);  // caches the key in the machine keystore
  // Stays empty if the Hyper-V hook is not called, which tells "never ran" apart from "ran while
  // locked"; the final comparison with true fails for both.
  std::optional<bool> unlockedForHyperv;
  SelftestSeams hooks;
  hooks.print = [](const std::string&) {};
  hooks.isHypervInstalled = [] { return true; };
  hooks.encryptionSuite = [&] {
    // Stands in for the real suite's reset of the key service, which likewise leaves it locked.
    keys.lock();
    return SelftestResult{"encryption", {}, std::nullopt};
  };
  hooks.serviceSuite = [](bool) { return SelftestResult{"service", {}, "Windows"}; };
  hooks.hypervSuite = [&](const std::optional<std::string>&) {
    unlockedForHyperv = keys.isUnlocked();
    return SelftestResult{"hyperv", {}, "Windows"};
  };
  SelftestRunner::setSeams(hooks);
  std::ostringstream out;
  const int code = SelftestRunner::run({"--all", "--confirm"}, false, out);
  // The seams and the key service are shared by the whole process. The hooks capture this test's
  // locals by reference, so they must be taken out before those go out of scope, and the pass
  // phrase set above is cleared so that later tests start without it.
  SelftestRunner::setSeams({});
  keys.factoryReset();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(unlockedForHyperv, std::optional<bool>(true));
}

// The harness in this process, with the hooks standing in for the suites.
TEST(SelftestHarnessTest, StepsRecordPassSkipAndFailWithTheirMessages) {
  // step turns the way its body ends into a status: a normal return passes, SelftestSkip skips,
  // and the other exceptions thrown here fail, with the exception's text as the message. "Bad
  // state: " comes from StateError itself, so the plain runtime_error shows no prefix.
  auto pass = SelftestRunner::step("a", [] {});
  auto skip = SelftestRunner::step("b", [] { throw SelftestSkip("not here"); });
  auto fail = SelftestRunner::step("c", [] { throw StateError("broken"); });
  auto other = SelftestRunner::step("d", [] { throw std::runtime_error("plain"); });
  EXPECT_EQ(pass.status, SelftestStatus::pass);
  EXPECT_FALSE(pass.message.has_value());
  EXPECT_EQ(skip.status, SelftestStatus::skip);
  EXPECT_EQ(skip.message, "not here");
  EXPECT_EQ(fail.status, SelftestStatus::fail);
  EXPECT_EQ(fail.message, "Bad state: broken");
  EXPECT_EQ(other.message, "plain");

  // A failure outranks a skip, and a skip outranks a pass: pass and skip give 2, adding the
  // failure gives 1, and a result without steps gives 0.
  SelftestResult r{"x", {pass, skip}, std::nullopt};
  EXPECT_EQ(r.exitCode(), 2);
  r.steps.push_back(fail);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(SelftestResult{}.exitCode(), 0);

  std::vector<std::string> printed;
  SelftestSeams hooks;
  hooks.print = [&](const std::string& line) { printed.push_back(line); };
  hooks.encryptionSuite = [&] {
    // Covers three formatting edges: a name of 56 characters, wider than the column, is printed
    // uncut with one space after it; 1999 microseconds are cut down to 1ms, not rounded up; and
    // each line of the two-line detail gets its own indented line.
    SelftestStep longName{"hyperv.cleanup.checkpoint.Corvane-Selftest-1700000000000", SelftestStatus::fail,
                          std::chrono::microseconds(1999), std::string("gone"), std::string("line 1\nline 2")};
    return SelftestResult{"encryption", {longName}, std::nullopt};
  };
  hooks.isHypervInstalled = [] { return true; };
  SelftestRunner::setSeams(hooks);
  std::ostringstream unused;
  // Without --confirm the other two suites give placeholder skips, so no hooks are needed for
  // them. The encryption failure decides the exit code, 1 instead of the 2 for skips.
  EXPECT_EQ(SelftestRunner::run({"--all"}, false, unused), 1);
  SelftestRunner::setSeams({});
  // The print hook replaces the stream, so nothing may reach it.
  EXPECT_EQ(unused.str(), "");
  ASSERT_GE(printed.size(), 5u);
  EXPECT_EQ(printed[1], "[FAIL]  hyperv.cleanup.checkpoint.Corvane-Selftest-1700000000000 (1ms)  gone");
  EXPECT_EQ(printed[2], "        line 1");
  EXPECT_EQ(printed[3], "        line 2");
  // Hyper-V present without --confirm: the suite placeholder.
  EXPECT_NE(std::find(printed.begin(), printed.end(),
                      "[SKIP]  hyperv.suite                         (0ms)  pass --confirm to run the destructive "
                      "Hyper-V suite"),
            printed.end());
}

TEST(SelftestHarnessTest, HexPreviewBracketsTheDifferingByte) {
  std::vector<std::uint8_t> bytes(32);
  // Multiples of 17 make the expected text easy to follow: index 3 holds 0x33, and index 16 holds
  // 272, which wraps to 0x10. The window is eight bytes before the marked one and seven after, cut
  // at the ends of the data: index 3 shows 0 to 10, index 31 shows 23 to 31.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(SelftestRunner::hexPreview(bytes, 3), "00 11 22 [33] 44 55 66 77 88 99 aa");
  EXPECT_EQ(SelftestRunner::hexPreview(bytes, 16), "88 99 aa bb cc dd ee ff [10] 21 32 43 54 65 76 87");
  EXPECT_EQ(SelftestRunner::hexPreview(bytes, 31), "87 98 a9 ba cb dc ed fe [0f]");
}

TEST_F(SelftestCommandTest, ByteCompareReadsWholeFilesAndNamesTheFirstDifference) {
  const fs::path a = scratch() / "source.vhdx", b = scratch() / "restored.vhdx";
  std::string content(3 * 1048576 + 123, '\0');
  // The pattern repeats every 251 bytes, which does not divide 1 MiB, so blocks compared at the
  // wrong MiB would not match. The odd 123 bytes add a tail that is not a full MiB.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  writeFile(a, content);
  writeFile(b, content);
  EXPECT_NO_THROW(SelftestRunner::byteCompareVhdx(b.string(), a.string()));
  // A difference in the middle of the file, far from its head and tail.
  std::string changed = content;
  // 2 * 1048576 + 5 is the offset 2097157 expected in the message. The byte there was 2097157 %
  // 251 = 52 (0x34), so 'X' (0x58) is a real change and shows up as [58].
  changed[2 * 1048576 + 5] = 'X';
  writeFile(b, changed);
  try {
    SelftestRunner::byteCompareVhdx(b.string(), a.string());
    // Reached when the compare returns without throwing, which would otherwise let the test pass.
    ADD_FAILURE() << "no difference found";
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("VHDX byte mismatch at offset 2097157\n  source : ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("\n  restored: "), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("[58]"), std::string::npos) << e.what();
  }
  // The first 3145851 bytes still match, so the two added bytes can show up through the size
  // alone.
  writeFile(b, content + "xy");
  try {
    SelftestRunner::byteCompareVhdx(b.string(), a.string());
    ADD_FAILURE() << "no size difference found";
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), "VHDX size mismatch: source=3145851 restored=3145853 (delta=2)");
  }
  fs::remove(b);
  // A restored file that is missing has to surface as StateError, the same type as a mismatch.
  EXPECT_THROW(SelftestRunner::byteCompareVhdx(b.string(), a.string()), StateError);
}

TEST(SelftestHarnessTest, DeterministicBytesFollowXorshift32) {
  auto bytes = SelftestRunner::deterministicBytes(4, 1);
  // Recomputes the generator beside the result: each 32-bit state gives one output byte, its low
  // eight bits.
  std::uint32_t s = 1;
  for (std::uint8_t b : bytes) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    EXPECT_EQ(b, s & 0xFF);
  }
  // Worked by hand for seed 1: the shift by 13 gives 8193, the shift right by 17 adds nothing, and
  // the shift by 5 gives 8193 ^ 262176 = 270369, whose low byte is 0x21.
  EXPECT_EQ(bytes[0], 270369u & 0xFF);
  EXPECT_EQ(SelftestRunner::deterministicBytes(1048576, 7).size(), 1048576u);
}

}  // namespace
}  // namespace corvane::clitest
