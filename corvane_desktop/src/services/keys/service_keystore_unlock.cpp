// Unlocking from the machine keystore, for processes with nobody to type the
// pass phrase (the background runner, the command line, the window at start).
#include <filesystem>
#include <string_view>

#include "platform/atomic_file.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_key_state.h"
#include "services/keys/machine_keystore.h"

namespace corvane {

using key_service_detail::diagnostic;
using Event = EncryptionAuditEventType;
using Outcome = EncryptionAuditOutcome;

namespace {

constexpr std::string_view kKeystoreDisagrees =
    "The machine keystore holds another data key than the key files of this account name (a key change was cut "
    "off before it rewrote the keystore). Unlocking with your passphrase writes it again.";

}  // namespace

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
    // A keystore whose key the verifier does not name was left by a key
    // change cut off before it rewrote the keystore (an Abort & Revert, a
    // pass phrase change): unlocking with it would back up, and resume a
    // rotation, under a key the key files no longer name. The key the
    // verifier names is taken when the keystore holds it beside (the open
    // rotation's other key), and written back; otherwise nothing unlocks.
    bool followedVerifier = false;
    const KeyStanding standing = standingOf(outcome.material->wrappedEnvelope);
    if (standing == KeyStanding::notNamed || standing == KeyStanding::previousOfOpenRotation) {
      KeystoreReadOutcome other =
          ServiceScopedKeystore::readWithOutcome(protector_, ServiceScopedKeystore::resolvePreviousPath());
      if (!other.material || standingOf(other.material->wrappedEnvelope) != KeyStanding::inUse) {
        diagnostic("EncryptionKeyService.unlockFromServiceKeystore: the machine keystore holds another key than the "
                   "verifier names; not unlocked");
        {
          std::lock_guard lock(mutex_);
          keystoreProblem_ = std::string(kKeystoreDisagrees);
        }
        safeAudit(Event::unlockFailed, Outcome::failure, "Service keystore holds another key than the verifier names",
                  Json{{"unlock_source", "service_keystore"}});
        return false;
      }
      diagnostic("EncryptionKeyService.unlockFromServiceKeystore: the machine keystore holds another key than the "
                 "verifier names; the key the verifier names is used and written back");
      outcome = std::move(other);
      followedVerifier = true;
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
    if (followedVerifier) {
      if (auto failure = refreshServiceKeystoreIfPolicyOn()) {
        diagnostic("EncryptionKeyService.unlockFromServiceKeystore: " + *failure);
      }
    }
    Json metadata{{"verifier_version", 2}, {"unlock_source", "service_keystore"}, {"dek_fingerprint", fingerprint}};
    if (followedVerifier) metadata["followed_verifier"] = true;
    safeAudit(Event::unlock, Outcome::success, "Unlocked via service-scoped keystore (background mode)", metadata);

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
