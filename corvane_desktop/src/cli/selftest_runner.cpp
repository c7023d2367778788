/*
 * Maps self-test arguments to suite runs, prints their results and derives the exit code from
 * them. run starts one suite, or hands over to runAll for --all; each suite comes back as a
 * SelftestResult whose counts are worked out from its steps on demand. step turns what a step body
 * throws into a status, so a failed check ends that step and not the suite. The only shared state
 * is the seams object behind hooks(), looked up at each use, so setSeams has to come before the
 * run it should affect.
 */
#include "cli/selftest_runner.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/errors.h"
#include "common/visible_text.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "services/keys/encryption_key_service.h"
#include "winhost/process_runner.h"

namespace corvane {

namespace {

// The function-local static is built on first use, so it does not depend on the initialisation
// order of other globals. It is handed out by reference, so setSeams replaces the value for the
// whole process.
SelftestSeams& hooks() {
  static SelftestSeams value;
  return value;
}

// The exit codes listed here must stay in step with SelftestResult::exitCode and the end of
// runAll, which compute them separately.
const char* const kUsage =
    "Usage: corvane selftest <subcommand> [options]\n"
    "\n"
    "Subcommands:\n"
    "  encryption                  Local crypto round-trip (safe, no I/O outside temp dir)\n"
    "  service [--confirm] [--force]\n"
    "                              Install / start / stop / uninstall the platform service\n"
    "                              (DESTRUCTIVE — requires --confirm; --force overwrites\n"
    "                              an existing install)\n"
    "  hyperv --vm <name> [--confirm]\n"
    "                              Real Hyper-V backup ↔ restore round-trip\n"
    "                              (DESTRUCTIVE — requires --confirm)\n"
    "                              ⚠ The runner exercises the FULL backup\n"
    "                              pipeline against EVERY disk on the chosen\n"
    "                              VM. On a production-sized VM (50+ GB)\n"
    "                              expect 30 min – several hours. Pick a VM\n"
    "                              with a single small disk (≤10 GB) for\n"
    "                              CI-style validation.\n"
    "  --all [--confirm]           Run encryption + service + hyperv (skips destructive\n"
    "                              suites unless --confirm)\n"
    "\n"
    "Options:\n"
    "  --json                      Emit structured JSON output for CI consumption\n"
    "\n"
    "Exit codes:\n"
    "  0   all steps passed\n"
    "  1   at least one step failed\n"
    "  2   at least one step skipped (no failures)\n";

// Compares whole arguments at any position, so "--confirm=yes" does not count as "--confirm".
bool has(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// The first occurrence wins. {"hyperv", "--vm", "lab"} gives "lab"; {"hyperv", "--vm"} gives
// nullopt, the same as no flag at all, because nothing follows it to be read.
std::optional<std::string> flagValue(const std::vector<std::string>& args, const char* flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

// Stands in for a suite that was not run: its single skipped step keeps the suite visible in the
// output and makes the exit code 2 unless something failed.
SelftestResult placeholder(const std::string& suite, const std::string& stepName, const std::string& message) {
  SelftestStep step{stepName, SelftestStatus::skip, std::chrono::microseconds(0), message, std::nullopt};
  return SelftestResult{suite, {step}, "Windows"};
}

int count(const SelftestResult& r, SelftestStatus status) {
  return static_cast<int>(std::count_if(r.steps.begin(), r.steps.end(),
                                        [&](const SelftestStep& s) { return s.status == status; }));
}

}  // namespace

// There is no default label, so compilers that check enum switches can point out a new enumerator.
// The skip case falls out to the last return, which gives every path a value.
std::string selftestStatusName(SelftestStatus status) {
  switch (status) {
    case SelftestStatus::pass:
      return "pass";
    case SelftestStatus::fail:
      return "fail";
    case SelftestStatus::skip:
      break;
  }
  return "skip";
}

Json SelftestStep::toJson() const {
  // Whole milliseconds, rounded down: 1999 microseconds become 1. An absent message or detail
  // leaves its key out instead of writing null.
  Json j{{"name", name}, {"status", selftestStatusName(status)}, {"duration_ms", duration.count() / 1000}};
  if (message) j["message"] = *message;
  if (detail) j["detail"] = *detail;
  return j;
}

int SelftestResult::passCount() const { return count(*this, SelftestStatus::pass); }
int SelftestResult::failCount() const { return count(*this, SelftestStatus::fail); }
int SelftestResult::skipCount() const { return count(*this, SelftestStatus::skip); }

// A failure outranks a skip: one failed and two skipped steps give 1, only the two skipped give 2.
// A result without steps gives 0.
int SelftestResult::exitCode() const {
  if (failCount() > 0) return 1;
  return skipCount() > 0 ? 2 : 0;
}

Json SelftestResult::toJson() const {
  Json j{{"suite", suite}};
  if (platform) j["platform"] = *platform;
  j["passed"] = passCount();
  j["failed"] = failCount();
  j["skipped"] = skipCount();
  // Created as an array explicitly, so a result without steps is written as [] and not as null.
  Json steps_ = Json::array();
  for (const SelftestStep& s : steps) steps_.push_back(s.toJson());
  j["steps"] = steps_;
  return j;
}

// Replaces the whole set: a seam left unset in the new value goes back to the real behaviour, and
// a default-constructed value clears them all.
void SelftestRunner::setSeams(SelftestSeams value) { hooks() = std::move(value); }

// The order of the handlers matters: SelftestSkip derives from std::exception, so behind the
// general handler each skip would be recorded as a failure.
SelftestStep SelftestRunner::step(const std::string& name, const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  // Evaluated at each return, so the duration covers the body up to its end or its throw; the
  // steady clock keeps it unaffected by changes of the system time.
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  };
  try {
    body();
    return {name, SelftestStatus::pass, elapsed(), std::nullopt, std::nullopt};
  } catch (const SelftestSkip& skip) {
    // The text is copied into a string because what() points into the exception object, which is
    // gone once the handler ends.
    return {name, SelftestStatus::skip, elapsed(), std::string(skip.what()), std::nullopt};
  } catch (const std::exception& e) {
    // No stack traces here: the message names the failed check or error.
    return {name, SelftestStatus::fail, elapsed(), exceptionText(e), std::nullopt};
  } catch (...) {
    // Catches thrown values that are not std::exception, which would otherwise leave the suite and
    // lose the steps already recorded.
    return {name, SelftestStatus::fail, elapsed(), std::string("unknown error"), std::nullopt};
  }
}

// The same seed gives the same bytes, and a shorter run is a prefix of a longer one. Seed 1 moves
// the state to 8193, leaves it there, then makes it 270369, so the first byte is 33. Seed 0 stays
// at 0 and yields only zero bytes.
std::vector<std::uint8_t> SelftestRunner::deterministicBytes(std::size_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> out(length);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < length; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    out[i] = static_cast<std::uint8_t>(state & 0xFF);
  }
  return out;
}

void SelftestRunner::print(std::ostream& out, const std::string& line) {
  // With the seam set, nothing reaches the stream. Otherwise each call is flushed, so the text is
  // visible before a long suite that may follow.
  if (hooks().print) {
    hooks().print(line);
    return;
  }
  out << line << '\n';
  out.flush();
}

void SelftestRunner::printUsage(std::ostream& out) {
  std::stringstream s(kUsage);
  std::string line;
  while (std::getline(s, line)) print(out, line);
  print(out, "");
}

void SelftestRunner::emit(const SelftestResult& result, bool json, std::ostream& out) {
  if (json) {
    // The indented document goes out in a single print call, so a print seam receives it whole,
    // line feeds included.
    print(out, result.toJson().dump(2));
    return;
  }
  print(out, "── selftest." + result.suite + (result.platform ? " [" + *result.platform + "]" : ""));
  for (const SelftestStep& s : result.steps) {
    const char* tag = s.status == SelftestStatus::pass ? "[PASS]" : s.status == SelftestStatus::fail ? "[FAIL]" : "[SKIP]";
    // Padding the name to 36 columns lines the durations up; the microseconds are cut to whole
    // milliseconds as in the JSON form.
    std::string line = std::string(tag) + "  " + padRight(s.name, 36) + " (" +
                       std::to_string(s.duration.count() / 1000) + "ms)";
    // The step's line is one line; its detail follows on lines of its own.
    if (s.status != SelftestStatus::pass) line += "  " + oneLineText(s.message.value_or(""));
    print(out, line);
    // The text form shows detail only for steps that did not pass, while the JSON form carries it
    // for any step that has one.
    if (s.status != SelftestStatus::pass && s.detail) {
      std::stringstream detail(*s.detail);
      std::string d;
      while (std::getline(detail, d)) print(out, "        " + d);
    }
  }
  print(out, std::to_string(result.passCount()) + " passed, " + std::to_string(result.failCount()) + " failed, " +
                 std::to_string(result.skipCount()) + " skipped");
}

void SelftestRunner::printSummary(const std::vector<SelftestResult>& results, std::ostream& out) {
  int p = 0, f = 0, s = 0;
  for (const SelftestResult& r : results) {
    p += r.passCount();
    f += r.failCount();
    s += r.skipCount();
  }
  print(out, "");
  print(out, "selftest summary: " + std::to_string(p) + " passed, " + std::to_string(f) + " failed, " +
                 std::to_string(s) + " skipped across " + std::to_string(results.size()) + " suite" +
                 (results.size() == 1 ? "" : "s"));
}

// Collects exactly three results, in the order encryption, service, Hyper-V, with a placeholder
// for a suite that is not run. A failed step in one suite does not keep the next from running.
// Without confirm the service placeholder is a skip, so the best possible exit code is 2.
int SelftestRunner::runAll(bool confirm, bool force, bool json, const std::optional<std::string>& vm,
                           std::ostream& out) {
  std::vector<SelftestResult> results;
  results.push_back(hooks().encryptionSuite ? hooks().encryptionSuite() : runEncryptionSuite());
  if (confirm) {
    results.push_back(hooks().serviceSuite ? hooks().serviceSuite(force) : runServiceSuite(force));
  } else {
    results.push_back(placeholder("service", "service.suite", "pass --confirm to run the destructive service suite"));
  }
  // Presence is probed even without confirm, so a host lacking the role is told that, and not to
  // pass --confirm for a suite that would not run anyway.
  bool hyperv = false;
  if (hooks().isHypervInstalled) {
    hyperv = hooks().isHypervInstalled();
  } else {
    // The probes' diagnostic lines go to standard error, so JSON output stays one document.
    RealProcessRunner runner;
    hyperv = HypervDetectionService(runner, std::cerr).isHypervInstalled();
  }
  if (!hyperv) {
    results.push_back(placeholder("hyperv", "hyperv.detect", "Hyper-V role not detected on this host"));
  } else if (confirm) {
    // The encryption suite ends with the key service reset (locked): give the
    // Hyper-V suite the key this machine's keystore holds, as the command
    // had it at its start, so an encrypted setup is backed up, not refused.
    try {
      EncryptionKeyService::instance().unlockFromServiceKeystore();
    } catch (const std::exception& e) {
      // A failed unlock is only logged, on standard error to keep it out of the JSON; the suite
      // still runs and shows the consequences in its own steps.
      std::cerr << "SelftestRunner: keystore unlock failed: " << oneLineText(e.what()) << std::endl;
    }
    results.push_back(hooks().hypervSuite ? hooks().hypervSuite(vm) : runHypervSuite(vm));
  } else {
    results.push_back(placeholder("hyperv", "hyperv.suite", "pass --confirm to run the destructive Hyper-V suite"));
  }
  if (json) {
    Json list = Json::array();
    for (const SelftestResult& r : results) list.push_back(r.toJson());
    // The three results are wrapped in one object, so a reader parses one document for the whole
    // run.
    print(out, Json{{"suite", "all"}, {"results", list}}.dump(2));
  } else {
    for (const SelftestResult& r : results) emit(r, false, out);
    printSummary(results, out);
  }
  bool failed = false, skipped = false;
  for (const SelftestResult& r : results) {
    failed = failed || r.failCount() > 0;
    skipped = skipped || r.skipCount() > 0;
  }
  // Same ranking as within one suite: a failure in any suite gives 1 even when others were
  // skipped.
  return failed ? 1 : skipped ? 2 : 0;
}

// --all is honoured at any position and beats a subcommand. Otherwise the subcommand has to be the
// first argument: {"--confirm", "service"} ends as unknown with exit code 1.
int SelftestRunner::run(const std::vector<std::string>& args, bool json, std::ostream& out) {
  if (args.empty()) {
    printUsage(out);
    return 1;
  }
  const bool confirm = has(args, "--confirm");
  const bool force = has(args, "--force");
  const std::optional<std::string> vm = flagValue(args, "--vm");
  if (has(args, "--all")) return runAll(confirm, force, json, vm, out);
  const std::string& sub = args[0];
  if (sub == "encryption") {
    SelftestResult r = hooks().encryptionSuite ? hooks().encryptionSuite() : runEncryptionSuite();
    emit(r, json, out);
    return r.exitCode();
  }
  if (sub == "service") {
    // Nothing has been touched at this point. The refusal returns 2, the code for skipped, so a
    // script can tell it from a failed step.
    if (!confirm) {
      print(out, "selftest service is DESTRUCTIVE — it installs, starts, stops, and uninstalls the platform service.");
      print(out, "Re-run with --confirm to proceed.");
      return 2;
    }
    SelftestResult r = hooks().serviceSuite ? hooks().serviceSuite(force) : runServiceSuite(force);
    emit(r, json, out);
    return r.exitCode();
  }
  if (sub == "hyperv") {
    if (!confirm) {
      print(out,
            "selftest hyperv is DESTRUCTIVE — it creates checkpoints on the named VM and uploads test chunks to the "
            "configured backend.");
      print(out, "Re-run with --confirm to proceed.");
      return 2;
    }
    // A missing --vm is not rejected here; the suite receives nullopt and has to deal with it.
    SelftestResult r = hooks().hypervSuite ? hooks().hypervSuite(vm) : runHypervSuite(vm);
    emit(r, json, out);
    return r.exitCode();
  }
  print(out, "Unknown selftest subcommand: " + sub);
  print(out, "");
  printUsage(out);
  return 1;
}

int selftestCommand(CliContext& ctx, const CliArgs& args) { return SelftestRunner::run(args, ctx.json(), ctx.out()); }

}  // namespace corvane
