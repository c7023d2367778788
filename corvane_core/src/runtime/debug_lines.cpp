#include "runtime/debug_lines.h"

#include <iostream>
#include <mutex>
#include <string>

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
  std::cerr << line << '\n' << std::flush;
}

void setDebugLineSink(DebugLineSink sink) {
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(sink);
}

}  // namespace corvane
