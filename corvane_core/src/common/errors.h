#pragma once
// The error types of the system. Every error carries the user-facing message
// as written by the component that raised it; what() returns the error's text
// form (the message itself, or "<Type>: <message>" for the typed errors whose
// text form is part of their contract).

#include <exception>
#include <stdexcept>
#include <string>

namespace corvane {

class CorvaneError : public std::runtime_error {
 public:
  explicit CorvaneError(const std::string& text, std::string message)
      : std::runtime_error(text), message_(std::move(message)) {}
  explicit CorvaneError(const std::string& message) : CorvaneError(message, message) {}
  // The message alone, without any type prefix.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A bad argument. With a name, the text form is
// "Invalid argument (<name>): <message>: <value>" (": <value>" only when a
// value is given); without one it is the message alone.
class InvalidArgumentError : public CorvaneError {
 public:
  explicit InvalidArgumentError(const std::string& message) : CorvaneError(message) {}
  InvalidArgumentError(const std::string& name, const std::string& message, const std::string& value = "")
      : CorvaneError(format(name, message, value), message), name_(name) {}
  const std::string& name() const { return name_; }

 private:
  static std::string format(const std::string& name, const std::string& message, const std::string& value) {
    std::string text = "Invalid argument (" + name + "): " + message;
    if (!value.empty()) text += ": " + value;
    return text;
  }
  std::string name_;
};

// An operation called in a state that does not allow it, or a failure whose
// only contract is its message.
class StateError : public CorvaneError {
 public:
  explicit StateError(const std::string& message) : CorvaneError(message) {}
};

// A damaged or unsupported stored file.
class FormatError : public CorvaneError {
 public:
  explicit FormatError(const std::string& message) : CorvaneError(message) {}
};

// Restored bytes that do not match their chunk id.
class IntegrityError : public CorvaneError {
 public:
  explicit IntegrityError(const std::string& message) : CorvaneError("IntegrityError: " + message, message) {}
};

// A run stopped because the user cancelled it. The only message in use is
// "Backup cancelled by user".
class BackupCancelledException : public CorvaneError {
 public:
  BackupCancelledException() : BackupCancelledException("Backup cancelled by user") {}
  explicit BackupCancelledException(const std::string& message)
      : CorvaneError("BackupCancelledException: " + message, message) {}
};

// An operating-system failure on a file: the operation, the path and the
// system's own text ("read failed, path = '/x', OS error: No such file").
class FileSystemError : public CorvaneError {
 public:
  FileSystemError(const std::string& operation, const std::string& path, int errnoValue);
  int osError() const { return errno_; }

 private:
  int errno_;
};

// The text form (what()) of the exception a pointer holds, as logs and
// result records carry a failure that crossed threads: "unknown error" for
// one not derived from std::exception, empty for a null pointer.
std::string exceptionWhat(const std::exception_ptr& error);

}  // namespace corvane
