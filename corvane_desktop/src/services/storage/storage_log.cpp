#include "services/storage/storage_log.h"

#include <iostream>
#include <mutex>
#include <utility>

#include "common/visible_text.h"

namespace corvane {

void logStorage(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // One line, whatever name, path or server text it holds.
  std::cerr << oneLineText(line) << '\n';
}

namespace {

thread_local std::optional<std::string> lastWriteFailure;

}  // namespace

void noteWriteFailure(const std::string& reason) { lastWriteFailure = reason; }

std::optional<std::string> takeWriteFailure() { return std::exchange(lastWriteFailure, std::nullopt); }

}  // namespace corvane
