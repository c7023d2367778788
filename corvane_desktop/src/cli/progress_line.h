#pragma once
// ProgressLine: the one-line progress display of long commands. Each update
// is written as "\r<text>" without a line end, at most once every 500 ms
// (the first update always prints); clear() writes "\r", 100 blanks and
// "\r" so the result line that follows starts clean.
//
// Thread-safe: runners report from their own threads; updates are
// serialised. Cost: one write per shown update.

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

namespace corvane {

class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& out) : out_(out) {}

  void update(const std::string& text);
  // The same with the text made only when it is written: runners report
  // far more often than every 500 ms, and most reports are not shown.
  void update(const std::function<std::string()>& makeText);
  void clear();

  // "<percent with one decimal, right-aligned in 5>%": done over total, 0
  // when the total is below 1.
  static std::string percent(std::int64_t done, std::int64_t total);

 private:
  std::ostream& out_;
  std::mutex mu_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace corvane
