#pragma once
// The encryption audit log: one machine-wide table (encryption_audit_log) of
// every event in the life of the keys. record() and clear() never raise;
// recent() and count() answer an empty list and 0 on failure. Each failure
// prints one diagnostic line "EncryptionAuditService.<op> failed: <error>".
//
// Blocking calls (one SQLite statement each), safe from any thread; processes
// share the table through the database. Every record's metadata carries
// "cipher_backend", the AES-GCM implementation in use on the calling thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time_format.h"

namespace corvane {

class LocalDb;
using Json = nlohmann::ordered_json;

enum class EncryptionAuditEventType {
  setPassphrase,
  unlock,
  unlockFailed,
  lock,
  changePassphrase,
  factoryReset,
  importFromManifest,
  rotationBegin,
  rotationProgress,
  rotationComplete,
  rotationAborted,
  logCleared,
  cipherBackendChanged,
};

enum class EncryptionAuditOutcome { success, failure };

std::string eventTypeName(EncryptionAuditEventType type);
std::string outcomeName(EncryptionAuditOutcome outcome);
std::optional<EncryptionAuditEventType> eventTypeFromName(const std::string& name);
std::optional<EncryptionAuditOutcome> outcomeFromName(const std::string& name);

// One row as read back. Unknown event types and outcomes keep their stored
// names; a bad timestamp reads as the epoch; metadata that is not a JSON
// object reads as none.
struct EncryptionAuditEntry {
  std::int64_t id = 0;
  SystemTime timestamp{};
  std::optional<EncryptionAuditEventType> eventType;
  std::string eventTypeName;
  std::optional<EncryptionAuditOutcome> outcome;
  std::string outcomeName;
  std::optional<std::string> detail;
  std::optional<Json> metadata;

  static EncryptionAuditEntry fromRow(const Json& row);
};

// The slug of the AES-GCM implementation a native-status text describes:
// "portable" when it says "unavailable", "bcrypt-windows" when it names that
// backend, else "unknown"; and the reason in parentheses after
// "unavailable", when there is one.
std::string cipherBackendSlugFromStatus(const std::string& status);
std::optional<std::string> cipherBackendFailureFromStatus(const std::string& status);
// The same for this thread's encryptor factory (nativeStatus()).
std::string currentCipherBackendSlug();
std::optional<std::string> currentCipherBackendFailure();

class EncryptionAuditService {
 public:
  // The process-wide service with its own LocalDb.
  static EncryptionAuditService& instance();

  // `cipherStatus` gives the native-status text (tests fake it).
  explicit EncryptionAuditService(LocalDb& db, std::function<std::string()> cipherStatus = {});

  void record(const std::optional<std::string>& detail, EncryptionAuditOutcome outcome,
              EncryptionAuditEventType eventType, const std::optional<Json>& metadata = std::nullopt);
  // The newest 200 entries, newest first (ties: higher id first).
  std::vector<EncryptionAuditEntry> recent();
  std::int64_t count();
  // Deletes every row, then records logCleared "Audit log cleared by user".
  void clear();

 private:
  LocalDb& db_;
  std::function<std::string()> cipherStatus_;
};

}  // namespace corvane
