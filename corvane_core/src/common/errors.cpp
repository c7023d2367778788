#include "common/errors.h"

#include <cstring>

namespace corvane {

FileSystemError::FileSystemError(const std::string& operation, const std::string& path, int errnoValue)
    : CorvaneError(operation + ", path = '" + path + "' (OS Error: " + std::strerror(errnoValue) +
                   ", errno = " + std::to_string(errnoValue) + ")"),
      errno_(errnoValue) {}

}  // namespace corvane
