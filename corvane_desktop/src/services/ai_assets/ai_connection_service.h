#pragma once
// AI connections: a hosted vector database recorded with the account
// (provider, display name, optional endpoint, status) together with the
// provider's API key encrypted on this device under the device key. The key
// never travels or rests in clear; it is decrypted only for the one adapter
// call that needs it.
//
// Also the device key's two text forms (setting `device_key`): 64
// hexadecimal digits, or base64 of 32 bytes, and the rule that picks one.
//
// One service per caller (a command, a directive); one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai_adapters/credential_crypto.h"
#include "ai_adapters/pinecone_adapter.h"
#include "ai_adapters/vector_db_adapter.h"
#include "api/backup_api_client.h"
#include "common/bytes.h"
#include "services/ai_assets/device_key_ring.h"

namespace corvane {

// The setting that holds the Pinecone control-plane address.
inline constexpr const char* kPineconeControlPlaneSetting = "pinecone_control_plane_url";
// The longest one request to a vector database may take, in seconds (1-3600; 300 when unset).
inline constexpr const char* kAiRequestTimeoutSetting = "ai_request_timeout_seconds";
// The most vectors one index snapshot may hold; a listing past it ends the backup.
inline constexpr const char* kAiSnapshotMaxVectorsSetting = "ai_snapshot_max_vectors";

class LocalDb;

// Adapter settings from the database: the control-plane address from
// "pinecone_control_plane_url" when set, else the built-in default.
PineconeAdapterOptions pineconeAdapterOptions(LocalDb& db);

// Exactly 64 characters, each pair one byte; else InvalidArgumentError
// "Device key hex must be 64 characters (32 bytes)." (a bad digit raises the
// hex parser's error).
Bytes deviceKeyFromHex(const std::string& text);
// Base64 that decodes to exactly 32 bytes; else InvalidArgumentError
// "Device key must decode to exactly 32 bytes."
Bytes deviceKeyFromBase64(const std::string& text);
// The callers' rule: 64 hexadecimal digits (either case) go to the hex
// parser, any other text to the base64 one; nothing when no text is stored
// or parsing fails.
std::optional<Bytes> parseDeviceKey(const std::optional<std::string>& text);

// An operation for a provider this build has no adapter for; text form
// "Unsupported operation: <message>".
class UnsupportedProviderError : public CorvaneError {
 public:
  explicit UnsupportedProviderError(const std::string& message)
      : CorvaneError("Unsupported operation: " + message, message) {}
};

struct StoredAiConnection {
  std::string id;
  std::string provider;
  std::string displayName;
  std::optional<std::string> endpoint;
  std::string status = "active";

  // "id", "provider", "display_name" must be texts; "endpoint" and "status"
  // absent or texts; "last_used_at" text and "metadata" an object when
  // present. Anything else raises FormatError naming the key.
  static StoredAiConnection fromJson(const Json& record);
};

struct ConnectionTestResult {
  bool ok = false;
  std::optional<std::string> message;
  std::vector<VectorDbIndex> availableIndexes;
};

class AiConnectionService {
 public:
  // A key that is not 32 bytes raises "Key must be 32 bytes (256 bits)".
  // `adapterOptions` configures the Pinecone adapters this service makes.
  AiConnectionService(BackupApiClient& api, ByteSpan deviceKey, PineconeAdapterOptions adapterOptions = {});
  // Keys are saved under the ring's current key and opened with any of its
  // keys. A stored key none of them opens raises StateError naming the
  // connection, the cause and what to do ("Connect it again on this
  // device"), never the cipher's own code.
  AiConnectionService(BackupApiClient& api, const DeviceKeyRing& keys, PineconeAdapterOptions adapterOptions = {});

  // Never raises.
  ConnectionTestResult testConnection(const std::string& apiKey, const std::optional<std::string>& endpoint,
                                      const std::string& provider);
  // Encrypts the key and records the connection with the account.
  StoredAiConnection saveConnection(const std::string& apiKey, const std::string& displayName,
                                    const std::optional<std::string>& endpoint, const std::string& provider);

  std::vector<VectorDbIndex> listIndexes(const StoredAiConnection& connection, const std::string& encryptedCredential);
  VectorDbSnapshot snapshotIndex(const StoredAiConnection& connection, const std::string& encryptedCredential,
                                 const VectorDbIndex& index);
  void restoreSnapshot(const StoredAiConnection& connection, const std::string& targetIndexName,
                       const std::string& encryptedCredential, const VectorDbSnapshot& snapshot);

  // A new adapter for exactly "pinecone" (case matters); null otherwise.
  std::unique_ptr<VectorDbAdapter> adapterFor(const std::string& provider) const;

 private:
  // The adapter for the connection (UnsupportedProviderError before anything
  // is decrypted) and the decrypted credentials.
  std::unique_ptr<VectorDbAdapter> open(const StoredAiConnection& connection, const std::string& encryptedCredential,
                                        VectorDbConnection& credentials);

  BackupApiClient& api_;
  CredentialCrypto crypto_;
  PineconeAdapterOptions adapterOptions_;
};

}  // namespace corvane
