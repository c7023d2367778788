/*
 * Plays a process runner from a list of rules, each a matcher, a function giving the result and a
 * count of uses left. A call is recorded first, then matched against the rules in order, and the
 * chosen function gives its result. One mutex guards the rules and both call lists, and the lists
 * are handed out as copies.
 */
#include "services/host/scripted_process_runner.h"

#include <algorithm>

namespace corvane {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

ProcessMatcher programIs(std::string program) {
  return [program = std::move(program)](const ProcessRequest& r) { return r.program == program; };
}

ProcessMatcher argsContain(std::string text) {
  return [text = std::move(text)](const ProcessRequest& r) {
    return std::any_of(r.args.begin(), r.args.end(), [&](const std::string& a) { return a.find(text) != std::string::npos; });
  };
}

ProcessMatcher toolCall(std::string suffix, std::string text) {
  // The suffix is lowered once here and the program on each call, while text keeps its case. The
  // size check stops the subtraction from wrapping when the program is shorter than the suffix.
  return [suffix = lower(std::move(suffix)), text = std::move(text)](const ProcessRequest& r) {
    std::string p = lower(r.program);
    if (p.size() < suffix.size() || p.compare(p.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    if (text.empty()) return true;
    return std::any_of(r.args.begin(), r.args.end(), [&](const std::string& a) { return a.find(text) != std::string::npos; });
  };
}

void ScriptedProcessRunner::answer(ProcessMatcher matcher, ProcessResult result, int times) {
  answerWith(std::move(matcher), [result = std::move(result)](const ProcessRequest&) { return result; }, times);
}

void ScriptedProcessRunner::answerWith(ProcessMatcher matcher, std::function<ProcessResult(const ProcessRequest&)> fn,
                                       int times) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(matcher), std::move(fn), times});
}

ProcessResult ScriptedProcessRunner::run(const ProcessRequest& request) {
  std::function<ProcessResult(const ProcessRequest&)> fn;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(request);
    for (auto& rule : rules_) {
      // A count of 0 is used up and a negative one never runs down. A rule added with 1 answers
      // once, then later rules get their turn.
      if (rule.remaining == 0 || !rule.matcher(request)) continue;
      if (rule.remaining > 0) --rule.remaining;
      fn = rule.fn;
      break;
    }
    if (!fn) {
      unanswered_.push_back(request);
      ProcessResult r;
      std::string call = request.program;
      for (const auto& a : request.args) call += " " + a;
      r.startError = "ScriptedProcessRunner: no answer for: " + call;
      return r;
    }
  }
  // The function runs on a copy, after the lock is released, so it may itself call this runner
  // without deadlock.
  return fn(request);
}

std::vector<ProcessRequest> ScriptedProcessRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<ProcessRequest> ScriptedProcessRunner::unanswered() const {
  std::lock_guard lock(mu_);
  return unanswered_;
}

}  // namespace corvane
