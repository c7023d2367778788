#include "services/catalog/catalog_log.h"

#include <iostream>
#include <mutex>

namespace corvane {

void logCatalog(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cerr << line << '\n';
}

}  // namespace corvane
