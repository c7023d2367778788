/*
 * Builds the text of file-system errors and turns a held exception into text.
 */
#include "common/errors.h"

#include <cstring>

namespace corvane {

FileSystemError::FileSystemError(const std::string& operation, const std::string& path, int errnoValue)
    : CorvaneError(operation + ", path = '" + path + "' (OS Error: " + std::strerror(errnoValue) +
                   ", errno = " + std::to_string(errnoValue) + ")"),
      errno_(errnoValue) {}

std::string exceptionWhat(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    // Rethrowing lets the handlers sort the held object by type; its text is copied into the
    // returned string.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace corvane
