#pragma once
// Test support (header only): sets up encryption as a user does with "Stay
// unlocked between sessions" on, so every later command unlocks the key from
// the machine keystore. The key derivation is made cheap (8 KiB, one pass)
// so tests do not spend seconds on it.

#include <string>
#include <utility>

#include "services/database/local_db.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"

namespace corvane::clitest {

inline void setUpKeystoreEncryption(LocalDb& db, const std::string& passphrase) {
  EncryptionAuditService audit(db);
  LocalMachineProtector protector;
  EncryptionKeyService::Options options;
  options.setupParams = [](Bytes salt) {
    KdfParams p = KdfParams::owasp2024Default(std::move(salt));
    p.memoryKib = 8;
    p.iterations = 1;
    return p;
  };
  EncryptionKeyService keys(db, audit, protector, options);
  keys.setPassphrase(passphrase);
}

}  // namespace corvane::clitest
