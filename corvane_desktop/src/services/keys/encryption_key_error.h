#pragma once
// The exception every refused key operation raises. Its kinds are coarse (see
// EncryptionUnlockError); callers pick the message they show by kind and may
// show message() as it is. The text form (what()) is
// "EncryptionKeyError(<kind>): <message>".

#include <exception>
#include <optional>
#include <string>

#include "common/errors.h"

namespace corvane {

enum class EncryptionUnlockError { notConfigured, wrongPassphrase, corruptKdfParams };

// "notConfigured", "wrongPassphrase", "corruptKdfParams".
std::string encryptionUnlockErrorName(EncryptionUnlockError kind);

class EncryptionKeyError : public CorvaneError {
 public:
  EncryptionKeyError(EncryptionUnlockError kind, const std::string& message, std::exception_ptr cause = nullptr);

  EncryptionUnlockError kind() const { return kind_; }
  // The underlying failure, set only when an unreadable parameter file is
  // reported; causeText() is its text (empty without a cause).
  std::exception_ptr cause() const { return cause_; }
  const std::string& causeText() const { return causeText_; }

 private:
  EncryptionUnlockError kind_;
  std::exception_ptr cause_;
  std::string causeText_;
};

// The runtime type name of an error, as audit records carry it under
// "error_class" ("FileSystemError", "EncryptionKeyError", ...).
std::string errorClassName(const std::exception& error);

}  // namespace corvane
