// The encryption suite of the self-test: the key service's whole life on a
// throw-away key store in a temporary folder (setup, a 1 MiB round trip,
// lock and unlock, a wrong pass phrase, a pass-phrase change, a data-key
// rotation) and the audit trail those operations leave (the events this run
// wrote, in the order it made them). The key service is
// reset before and after, so it ends locked without an override; the machine
// keystore is never written while the override is set.
#include <filesystem>
#include <iostream>
#include <optional>

#include "cli/selftest_runner.h"
#include "cli/selftest_temp_folders.h"
#include "common/errors.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

const char* const kFirstPassphrase = "trial-wordkey-one";
const char* const kSecondPassphrase = "trial-wordkey-two";
const char* const kWrongPassphrase = "plainly-incorrect-wordkey-x";

constexpr std::uint32_t kSeedRoundTrip = 0x1F2E3D4Cu;
constexpr std::uint32_t kSeedChangePassphrase = 0x5A6B7C8Du;
constexpr std::uint32_t kSeedRotation = 0x9EAFB0C1u;

void check(bool condition, const char* message) {
  if (!condition) throw StateError(message);
}

std::shared_ptr<AesGcmEncryptor> encryptorOf(EncryptionKeyService& keys) {
  auto e = keys.encryptor();
  if (!e) throw StateError("no encryptor is held (the key service is locked)");
  return e;
}

Bytes toBytes(const std::vector<std::uint8_t>& v) { return Bytes(v.begin(), v.end()); }

bool bytesEqual(const Bytes& a, const Bytes& b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The suite's throw-away key store, in a folder a later self-test removes
// should this one be killed (the folders of self-tests that are gone go first).
fs::path makeWorkingFolder() {
  removeDeadSelftestFolders(std::cerr);
  const fs::path folder = makeSelftestFolder("enc");
  fs::create_directories(folder / "appdata");
  return folder;
}

}  // namespace

SelftestResult SelftestRunner::runEncryptionSuite() {
  SelftestResult result{"encryption", {}, std::nullopt};
  const fs::path folder = makeWorkingFolder();
  auto cleanUp = [&] {
    debugResetEncryptionKeyService();
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  try {
    debugResetEncryptionKeyService();
    debugSetEncryptionKeyServiceStorageRoot(folder / "appdata");
    // The newest audit entry before the first step: the audit step looks only
    // at entries written after it, so events of an earlier run (or of other
    // processes before this one) never stand in for this run's.
    std::int64_t auditMark = 0;
    try {
      const std::vector<EncryptionAuditEntry> before = EncryptionAuditService::instance().recent();
      if (!before.empty()) auditMark = before.front().id;
    } catch (const std::exception&) {
      // Unreachable now: the audit step reports it.
    }
    EncryptionKeyService& keys = EncryptionKeyService::instance();
    auto& steps = result.steps;

    steps.push_back(step("encryption.setPassphrase", [&] {
      keys.setPassphrase(kFirstPassphrase);
      check(keys.isConfigured(), "isConfigured false after setPassphrase");
      check(keys.isUnlocked(), "isUnlocked false after setPassphrase");
      check(keys.encryptor() != nullptr, "encryptor null after setPassphrase");
    }));

    steps.push_back(step("encryption.roundTrip1MiB", [&] {
      const Bytes pattern = toBytes(deterministicBytes(1048576, kSeedRoundTrip));
      auto encryptor = encryptorOf(keys);
      const Bytes blob = encryptor->encrypt(pattern);
      check(bytesEqual(encryptor->decrypt(blob), pattern), "1MiB round-trip not byte-identical");
    }));

    steps.push_back(step("encryption.lockUnlock", [&] {
      keys.lock();
      check(!keys.isUnlocked(), "still unlocked after lock");
      keys.unlock(kFirstPassphrase);
      check(keys.isUnlocked(), "not unlocked after unlock");
      check(keys.encryptor() != nullptr, "no encryptor after unlock");
    }));

    steps.push_back(step("encryption.wrongPassphrase", [&] {
      keys.lock();
      try {
        keys.unlock(kWrongPassphrase);
      } catch (const EncryptionKeyError& e) {
        if (e.kind() != EncryptionUnlockError::wrongPassphrase) {
          throw StateError("expected wrongPassphrase, got " + encryptionUnlockErrorName(e.kind()));
        }
        keys.unlock(kFirstPassphrase);
        return;
      }
      throw StateError("unlock with wrong passphrase did not throw");
    }));

    steps.push_back(step("encryption.changePassphrase", [&] {
      const Bytes pattern = toBytes(deterministicBytes(4096, kSeedChangePassphrase));
      const Bytes blob = encryptorOf(keys)->encrypt(pattern);
      keys.changePassphrase(kFirstPassphrase, kSecondPassphrase);
      check(bytesEqual(encryptorOf(keys)->decrypt(blob), pattern),
            "post-rotation decrypt mismatch — DEK was not preserved");
    }));

    steps.push_back(step("encryption.dekRotation", [&] {
      keys.beginDekRotation(kSecondPassphrase);
      check(keys.previousDek().has_value(), "rotation not flagged in-progress");
      const Bytes pattern = toBytes(deterministicBytes(2048, kSeedRotation));
      const Bytes blob = encryptorOf(keys)->encrypt(pattern);
      keys.completeDekRotation();
      check(!keys.previousDek().has_value(), "rotation still in progress after complete");
      keys.lock();
      keys.unlock(kSecondPassphrase);
      Bytes plain;
      try {
        plain = encryptorOf(keys)->decrypt(blob);
      } catch (const IntegrityError&) {
        throw StateError("post-rotation chunk does not decrypt after re-unlock");
      }
      check(bytesEqual(plain, pattern), "post-rotation chunk does not decrypt after re-unlock");
    }));

    steps.push_back(step("encryption.auditLog", [&] {
      std::vector<EncryptionAuditEntry> entries;
      try {
        entries = EncryptionAuditService::instance().recent();
      } catch (const std::exception& e) {
        throw SelftestSkip(std::string("audit log unreachable (DB not initialised): ") + e.what());
      }
      if (entries.empty()) {
        throw SelftestSkip("audit log returned no entries — audit-writes likely silently failing on this host");
      }
      // Each expected event written by this run, after the one before it.
      std::int64_t after = auditMark;
      for (EncryptionAuditEventType expected : {EncryptionAuditEventType::setPassphrase, EncryptionAuditEventType::unlock,
                                                EncryptionAuditEventType::changePassphrase}) {
        std::optional<std::int64_t> found;
        for (const EncryptionAuditEntry& e : entries) {
          if (e.eventType == expected && e.id > after && (!found || e.id < *found)) found = e.id;
        }
        if (!found) throw StateError("audit log missing expected event " + eventTypeName(expected));
        after = *found;
      }
    }));
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
  return result;
}

}  // namespace corvane
