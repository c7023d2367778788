#pragma once
// The machine keystore: one machine-wide file that hands the data key (and
// its 60-byte wrapped form) to processes that run without anyone to type the
// pass phrase. The payload is protected in machine scope with the
// MachineProtector; the file layout ("CVKS", version 2) is described in
// docs/keystore-format.md. Version 1 files (unprotected) are read, never
// written.
//
// No operation raises: write answers false, read answers an empty outcome
// (or one with a warning), clear logs, each with a diagnostic line on
// standard error beginning "ServiceScopedKeystore". Safe from any thread;
// processes share the file without a lock (writes replace it atomically, so
// a reader sees the old or the new file, never half of one).

#include <filesystem>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "services/protect/machine_protector.h"

namespace corvane {

struct ServiceScopedKeyMaterial {
  static constexpr std::size_t kDekSize = 32;
  static constexpr std::size_t kEnvelopeSize = 60;

  Bytes activeDek;        // the data key in force, 32 bytes
  Bytes wrappedEnvelope;  // the same key wrapped under the pass-phrase key, 60 bytes

  ~ServiceScopedKeyMaterial() {
    secureZero(activeDek);
    secureZero(wrappedEnvelope);
  }
};

struct KeystoreReadOutcome {
  std::optional<ServiceScopedKeyMaterial> material;
  // True only when the material came from a version 1 file.
  bool needsUpgrade = false;
  // Why a version 2 file that looked valid cannot be opened; none for a
  // missing or malformed file.
  std::optional<std::string> warning;
};

class ServiceScopedKeystore {
 public:
  static constexpr std::uint8_t kCurrentVersion = 2;

  // <machine-wide>/Corvane/encryption/service-keystore.bin
  static std::filesystem::path resolvePath();
  // <machine-wide>/Corvane/encryption/service-keystore-previous.bin: the
  // same format, holding the previous data key (and its wrapped form) while
  // a data-key rotation is open, so that a process unlocked from the
  // keystore still reads what is not yet under the new key. Written and
  // wiped with the keystore; absent whenever no rotation is open.
  static std::filesystem::path resolvePreviousPath();

  // Writes a version 2 file (mode 0600, folder 0700). False, with nothing
  // written, when a key has the wrong length, protection fails (then
  // lastWriteWarning names the error) or the file cannot be written.
  static bool write(const ServiceScopedKeyMaterial& material, MachineProtector& protector = machineProtector());
  static bool write(const ServiceScopedKeyMaterial& material, MachineProtector& protector,
                    const std::filesystem::path& path);

  static KeystoreReadOutcome readWithOutcome(MachineProtector& protector = machineProtector());
  static KeystoreReadOutcome readWithOutcome(MachineProtector& protector, const std::filesystem::path& path);

  // Overwrites the file with zeros, then deletes it; nothing when absent.
  // True when no file is left (also when there was none); a failure is
  // logged and answers false.
  static bool clear();
  static bool clear(const std::filesystem::path& path);

  // Set when the last write failed because protection was refused; reset at
  // the start of every write.
  static std::optional<std::string> lastWriteWarning();
};

}  // namespace corvane
