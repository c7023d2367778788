#include "runtime/debug_lines.h"

#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "common/visible_text.h"
#include "runtime/run_log.h"

namespace corvane {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

DebugLineSink& currentSink() {
  static DebugLineSink sink;
  return sink;
}

}  // namespace

void writeDebugLine(std::string_view line) {
  std::lock_guard lock(sinkMutex());
  if (const DebugLineSink& sink = currentSink()) {
    sink(line);
    return;
  }
  // One line on standard error: a name or a server's text in it shows its
  // line feeds as escapes (a run log's lines are one line on their own).
  std::cerr << oneLineText(line) << '\n' << std::flush;
}

void setDebugLineSink(DebugLineSink sink) {
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(sink);
}

// Lines reach the sink under sinkMutex(), so the log needs no lock of its own
// for writing; path() takes that mutex too.
struct DebugLineRunLog::State {
  std::string name;
  std::optional<RunLogger> file;
};

DebugLineRunLog::DebugLineRunLog(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  setDebugLineSink([state = state_](std::string_view line) {
    if (!state->file) state->file.emplace(RunLogger::open(state->name));
    state->file->info(line);
  });
}

DebugLineRunLog::~DebugLineRunLog() {
  setDebugLineSink({});
  if (state_->file) state_->file->close();
}

std::string DebugLineRunLog::path() const {
  std::lock_guard lock(sinkMutex());
  return state_->file ? state_->file->path() : std::string();
}

}  // namespace corvane
