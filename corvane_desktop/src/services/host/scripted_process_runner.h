#pragma once
// A ProcessRunner for tests that answers from a script instead of starting
// processes, for parser tables and faults no stand-in produces.
//
//   ScriptedProcessRunner fake;
//   fake.answer(argsContain("Get-VM |"), ProcessResult::exited(0, "[]"));
//   fake.answer(programIs(windows_tools::kSc), ProcessResult::notStarted("missing"), 1);
//
// Rules are tried in the order they were added; the first that matches and
// has uses left answers. A call no rule answers returns a start error naming
// the call and is kept in `unanswered()`. Every call is kept in `calls()`.
// Thread-safe.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "winhost/process_runner.h"

namespace corvane {

using ProcessMatcher = std::function<bool(const ProcessRequest&)>;

// Matches when the program is exactly `program`.
ProcessMatcher programIs(std::string program);
// Matches when any argument contains `text`.
ProcessMatcher argsContain(std::string text);
// Matches when the program ends with `suffix` (case-insensitive) and any
// argument contains `text` (empty: any).
ProcessMatcher toolCall(std::string suffix, std::string text = "");

class ScriptedProcessRunner final : public ProcessRunner {
 public:
  // `times` < 0: answers every matching call.
  void answer(ProcessMatcher matcher, ProcessResult result, int times = -1);
  // Computes the answer from the request (e.g. to echo a literal back).
  void answerWith(ProcessMatcher matcher, std::function<ProcessResult(const ProcessRequest&)> fn, int times = -1);

  ProcessResult run(const ProcessRequest& request) override;

  std::vector<ProcessRequest> calls() const;
  std::vector<ProcessRequest> unanswered() const;

 private:
  struct Rule {
    ProcessMatcher matcher;
    std::function<ProcessResult(const ProcessRequest&)> fn;
    int remaining;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<ProcessRequest> calls_;
  std::vector<ProcessRequest> unanswered_;
};

}  // namespace corvane
