#include "services/storage/storage_log.h"

#include <iostream>
#include <mutex>
#include <utility>

namespace corvane {

void logStorage(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cerr << line << '\n';
}

namespace {

thread_local std::optional<std::string> lastWriteFailure;

}  // namespace

void noteWriteFailure(const std::string& reason) { lastWriteFailure = reason; }

std::optional<std::string> takeWriteFailure() { return std::exchange(lastWriteFailure, std::nullopt); }

}  // namespace corvane
