#pragma once
// SelftestRunner: the `selftest` command. It proves on the machine itself
// that the agent's critical paths work, as suites of named steps that pass,
// fail or are skipped: the encryption suite (the key service's whole life on
// a throw-away key store), the background-service suite (install to
// uninstall of the background task) and the Hyper-V suite (a checkpoint of
// its own on the chosen VM, a full, an incremental and a promoted backup into
// a temporary destination, restores of the full and the incremental compared
// with the VM's disks, everything undone at the end). Results print as aligned
// text lines or as JSON; the exit code is 1 when a step failed, else 2 when
// one was skipped, else 0.
//
// Static members only; no state between runs. Steps and suites run strictly
// one after another on the calling thread. The encryption suite changes the
// process-wide key service (it ends locked, with no storage-root override);
// the service suite starts and ends other processes through the task tools.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "models/json_reading.h"

namespace corvane {

enum class SelftestStatus { pass, fail, skip };

std::string selftestStatusName(SelftestStatus status);

struct SelftestStep {
  std::string name;
  SelftestStatus status = SelftestStatus::pass;
  std::chrono::microseconds duration{0};
  std::optional<std::string> message;
  std::optional<std::string> detail;

  Json toJson() const;
};

struct SelftestResult {
  std::string suite;
  std::vector<SelftestStep> steps;
  std::optional<std::string> platform;

  int passCount() const;
  int failCount() const;
  int skipCount() const;
  int exitCode() const;
  Json toJson() const;
};

// Raised by a step body to end the step as skipped with its message.
class SelftestSkip : public std::exception {
 public:
  explicit SelftestSkip(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Overrides of the harness's outside effects, for tests; all unset in the
// product. Consulted before each printed line, before the Hyper-V presence
// probe of the run-all mode, and before each suite.
struct SelftestSeams {
  std::function<void(const std::string& line)> print;
  std::function<bool()> isHypervInstalled;
  std::function<SelftestResult()> encryptionSuite;
  std::function<SelftestResult(bool force)> serviceSuite;
  std::function<SelftestResult(const std::optional<std::string>& vm)> hypervSuite;
};

class SelftestRunner {
 public:
  // The arguments after "selftest" (every "--json" already removed).
  static int run(const std::vector<std::string>& args, bool json, std::ostream& out);

  static SelftestStep step(const std::string& name, const std::function<void()>& body);

  static SelftestResult runEncryptionSuite();
  static SelftestResult runServiceSuite(bool force);
  static SelftestResult runHypervSuite(const std::optional<std::string>& vm);

  // The Hyper-V suite's whole-file comparison of a restored disk with its
  // source: raises StateError naming the first difference, a length
  // mismatch or a missing file.
  static void byteCompareVhdx(const std::string& restoredPath, const std::string& sourcePath);
  // Up to 8 bytes before `position` and 7 after, lower-case hex separated by
  // blanks, the byte at `position` in brackets.
  static std::string hexPreview(const std::vector<std::uint8_t>& bytes, std::size_t position);

  // xorshift32 (13, 17, 5) from `seed`: the low byte of each new state.
  static std::vector<std::uint8_t> deterministicBytes(std::size_t length, std::uint32_t seed);

  static void setSeams(SelftestSeams hooks);

 private:
  static int runAll(bool confirm, bool force, bool json, const std::optional<std::string>& vm, std::ostream& out);
  static void emit(const SelftestResult& result, bool json, std::ostream& out);
  static void printSummary(const std::vector<SelftestResult>& results, std::ostream& out);
  static void print(std::ostream& out, const std::string& line);
  static void printUsage(std::ostream& out);
};

}  // namespace corvane
