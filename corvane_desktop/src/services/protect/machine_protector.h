#pragma once
// Machine-scope data protection: bytes protected here can be unprotected by
// the processes of this machine that may read the machine secret, and by
// nothing on another machine. The machine keystore and the secrets of
// destinations in the local database use it.
//
// This is the Linux stand-in for the Windows Data Protection API in machine
// scope: AES-256-GCM under a random 32-byte machine secret kept in
// <machine-wide>/Corvane/encryption/machine-protector.key (mode 0600, folder
// 0700), created on first use. The format of both files is described in
// docs/keystore-format.md.
//
// protect and unprotect never raise: they answer a DpapiResult with exactly
// one of bytes or error set. Thread-safe; the first call per secret path
// reads (or creates) the secret file, later calls cost one AES-GCM pass.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace corvane {

// The answer of a protect or unprotect call (named after the Windows call it
// stands in for): the output bytes, or the error text.
struct DpapiResult {
  std::optional<Bytes> bytes;
  std::optional<std::string> error;

  bool ok() const { return bytes.has_value(); }
  static DpapiResult success(Bytes b) { return {std::move(b), std::nullopt}; }
  static DpapiResult failure(std::string e) { return {std::nullopt, std::move(e)}; }
};

class MachineProtector {
 public:
  virtual ~MachineProtector() = default;
  // An empty input answers the error "protect: empty input".
  virtual DpapiResult protect(ByteSpan plaintext) = 0;
  // An empty input answers the error "unprotect: empty input"; a blob that
  // was damaged or made under another machine secret answers an error.
  virtual DpapiResult unprotect(ByteSpan blob) = 0;
};

// The real protector: the machine secret file beside the keystore. The path
// is resolved on every call from the machine-wide folder (so a process that
// moves PROGRAMDATA, as tests do, gets a secret per folder).
class LocalMachineProtector : public MachineProtector {
 public:
  static constexpr std::size_t kSecretSize = 32;

  // <machine-wide>/Corvane/encryption/machine-protector.key
  static std::filesystem::path resolveSecretPath();

  DpapiResult protect(ByteSpan plaintext) override;
  DpapiResult unprotect(ByteSpan blob) override;

  ~LocalMachineProtector() override;

 private:
  // The secret of the current path, read or created; raises on failure.
  Bytes secret();

  std::mutex mutex_;
  std::filesystem::path cachedPath_;
  Bytes cachedSecret_;
};

// The process-wide protector (a LocalMachineProtector).
MachineProtector& machineProtector();

}  // namespace corvane
