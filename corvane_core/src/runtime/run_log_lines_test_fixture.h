#pragma once
// Test helper: a run logger whose lines are kept in memory, so a test can
// check what a component wrote to its run's log.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/run_log.h"

namespace corvane::testing_support {

class RunLogLines {
 public:
  RunLogLines() : log_(std::make_unique<Sink>(lines_), "", systemClock()) {}

  RunLogger& log() { return log_; }
  // The lines written so far that hold `text`, in order. Read them only
  // while nothing writes to the log.
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (const std::string& line : *lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool has(std::string_view text) const { return !with(text).empty(); }
  bool empty() const { return lines_->empty(); }
  void clear() { lines_->clear(); }

 private:
  class Sink : public RunLogSink {
   public:
    explicit Sink(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
    void write(std::string_view line) override { lines_->emplace_back(line); }
    void flush() override {}
    void close() override {}

   private:
    std::shared_ptr<std::vector<std::string>> lines_;
  };

  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  RunLogger log_;
};

}  // namespace corvane::testing_support
