#pragma once
// A key service over scratch folders, a fresh database and a machine
// protector of its own, with Argon2id costs small enough for tests.

#include <gtest/gtest.h>

#include <memory>

#include "platform/atomic_file.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/keys_test_fixture.h"
#include "services/keys/machine_keystore.h"
#include "services/protect/machine_protector.h"

namespace corvane::testing_support {

class KeyServiceTest : public ScratchTest {
 protected:
  KeyServiceTest() {
    installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
    keys_ = makeService();
  }
  ~KeyServiceTest() override { installDatabaseFactory(nullptr); }

  // Another process's key service: same files, database and keystore, its
  // own key state.
  std::unique_ptr<EncryptionKeyService> makeService() {
    EncryptionKeyService::Options options;
    options.setupParams = [](Bytes salt) { return fastKdfParams(std::move(salt)); };
    options.cipherStatus = [this] { return cipherStatus_; };
    return std::make_unique<EncryptionKeyService>(db_, audit_, protector_, options);
  }

  EncryptionAuditEntry lastAudit() {
    auto entries = audit_.recent();
    return entries.empty() ? EncryptionAuditEntry{} : entries.front();
  }

  std::optional<Bytes> fileBytes(const std::filesystem::path& path) { return readFileIfExists(path); }
  EncryptionPaths paths() { return keys_->keyFilePaths(); }

  std::optional<ServiceScopedKeyMaterial> keystoreMaterial() {
    return ServiceScopedKeystore::readWithOutcome(protector_).material;
  }

  std::string cipherStatus_ = "native=bcrypt-windows (candidate)";
  LocalDb db_;
  EncryptionAuditService audit_{db_, [this] { return cipherStatus_; }};
  LocalMachineProtector protector_;
  std::unique_ptr<EncryptionKeyService> keys_;
};

// The error an operation raised, or nothing.
template <typename Fn>
std::optional<EncryptionKeyError> keyErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const EncryptionKeyError& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace corvane::testing_support
