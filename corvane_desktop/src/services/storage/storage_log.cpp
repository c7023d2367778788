#include "services/storage/storage_log.h"

#include <iostream>
#include <mutex>

namespace corvane {

void logStorage(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cerr << line << '\n';
}

}  // namespace corvane
