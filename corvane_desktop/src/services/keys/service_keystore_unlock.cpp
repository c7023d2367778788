// Unlocking from the machine keystore, for processes with nobody to type the
// pass phrase (the background runner, the command line, the window at start).
#include <filesystem>

#include "platform/atomic_file.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_key_state.h"
#include "services/keys/machine_keystore.h"

namespace corvane {

using key_service_detail::diagnostic;
using Event = EncryptionAuditEventType;
using Outcome = EncryptionAuditOutcome;

bool EncryptionKeyService::unlockFromServiceKeystore() {
  try {
    KeystoreReadOutcome outcome = ServiceScopedKeystore::readWithOutcome(protector_);
    if (!outcome.material) {
      std::error_code ec;
      if (std::filesystem::exists(ServiceScopedKeystore::resolvePath(), ec)) {
        const std::string why = outcome.warning.value_or("its contents are damaged");
        std::lock_guard lock(mutex_);
        keystoreProblem_ = "The machine keystore could not be read (" + why +
                           "). Unlocking with your passphrase writes it again.";
      }
      if (outcome.warning) {
        safeAudit(Event::unlockFailed, Outcome::failure, "Service keystore read warning: " + *outcome.warning,
                  Json{{"unlock_source", "service_keystore"}});
      }
      return false;
    }
    const ServiceScopedKeyMaterial& material = *outcome.material;
    // The keystore holds no parameters; manifests written with the key need
    // them: this account's parameter file, else the machine-wide copy.
    const std::filesystem::path paramsFile = paramsFileForThisProcess();
    std::error_code ec;
    if (!std::filesystem::exists(paramsFile, ec)) return false;
    KdfParams params = KdfParams::fromJson(Json::parse(toString(readFile(paramsFile))));

    SecretBytes dek{ByteSpan(material.activeDek)};
    std::string fingerprint = dekFingerprintHex(dek.span());
    holdActive(std::move(dek), params, material.wrappedEnvelope);
    {
      std::lock_guard lock(mutex_);
      keystoreProblem_.reset();
    }
    adoptRotationFromKeystore(material.wrappedEnvelope);
    safeAudit(Event::unlock, Outcome::success, "Unlocked via service-scoped keystore (background mode)",
              Json{{"verifier_version", 2}, {"unlock_source", "service_keystore"}, {"dek_fingerprint", fingerprint}});

    if (outcome.needsUpgrade) {
      try {
        bool written = ServiceScopedKeystore::write(material, protector_);
        Json metadata = Json{{"event_subtype", "keystore_upgraded"}, {"from_version", 1}, {"to_version", 2}};
        if (auto warning = ServiceScopedKeystore::lastWriteWarning()) metadata["warning"] = *warning;
        safeAudit(Event::changePassphrase, written ? Outcome::success : Outcome::failure,
                  written ? "Service keystore upgraded v1 → v2 (DPAPI-wrapped)" : "Service keystore upgrade v1 → v2 failed",
                  metadata);
      } catch (const std::exception& e) {
        diagnostic(std::string("keystore v1→v2 upgrade write: ") + e.what());
      }
    }
    return true;
  } catch (const std::exception& e) {
    diagnostic(std::string("EncryptionKeyService.unlockFromServiceKeystore: ") + e.what());
    return false;
  }
}

}  // namespace corvane
