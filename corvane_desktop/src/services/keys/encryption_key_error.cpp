/*
 * Builds the text of key errors from their kind and message, and reduces an exception's runtime
 * type to a bare class name.
 */
#include "services/keys/encryption_key_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace corvane {

std::string encryptionUnlockErrorName(EncryptionUnlockError kind) {
  switch (kind) {
    case EncryptionUnlockError::notConfigured:
      return "notConfigured";
    case EncryptionUnlockError::wrongPassphrase:
      return "wrongPassphrase";
    case EncryptionUnlockError::corruptKdfParams:
      return "corruptKdfParams";
  }
  return "unknown";
}

EncryptionKeyError::EncryptionKeyError(EncryptionUnlockError kind, const std::string& message, std::exception_ptr cause)
    : CorvaneError("EncryptionKeyError(" + encryptionUnlockErrorName(kind) + "): " + message, message),
      kind_(kind),
      cause_(cause),
      causeText_(exceptionWhat(cause)) {}

std::string errorClassName(const std::exception& error) {
  // The reference is polymorphic, so typeid gives the thrown object's dynamic class, not
  // std::exception.
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Audit records name the class, not its namespace.
  auto colon = name.rfind("::");
  // For "corvane::EncryptionKeyError" the last "::" is at 7, so the name starts at 9.
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace corvane
