/*
 * Connects stored provider records, encrypted API keys and the adapters that talk to a vector
 * database. Saving encrypts the key first and hands only the encrypted text to the account API.
 * Listing, snapshot and restore all go through open, which picks the adapter, decrypts the key
 * into a variable owned by the caller and turns decryption errors into messages a user can act on.
 * That variable is wiped when the call ends, by return or by exception. Settings and device key
 * texts are parsed by the free functions, ahead of building a service.
 */
#include "services/ai_assets/ai_connection_service.h"

#include "common/base64.h"
#include "common/errors.h"
#include "models/json_reading.h"
#include "services/database/local_db.h"

namespace corvane {

namespace {

// An empty text passes; only a missing key or another type is refused.
std::string requiredText(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) {
    throw FormatError(std::string("AI connection record: \"") + key + "\" must be text");
  }
  return it->get<std::string>();
}

// An explicit null counts as absent, but a value of another type raises instead of being dropped.
std::optional<std::string> optionalText(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw FormatError(std::string("AI connection record: \"") + key + "\" must be text");
  return it->get<std::string>();
}

// Wipes a decrypted key when the call that needed it is over.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { secureZero(text.data(), text.size()); }
};

}  // namespace

// Starts from the defaults and replaces a value only when the stored one is usable. A timeout of 0
// or 3601, or one that is not a number, leaves the default in place without an error.
PineconeAdapterOptions pineconeAdapterOptions(LocalDb& db) {
  PineconeAdapterOptions o;
  if (auto url = db.getSetting(kPineconeControlPlaneSetting); url && !url->empty()) o.controlPlaneUrl = *url;
  // The longest one request to the provider may take (1-3600 s).
  if (auto stored = db.getSetting(kAiRequestTimeoutSetting)) {
    if (auto seconds = parseInteger(*stored); seconds && *seconds >= 1 && *seconds <= 3600) {
      o.requestTimeout = std::chrono::seconds(*seconds);
    }
  }
  // The most vectors one snapshot may hold (1 to 1,000,000,000).
  if (auto stored = db.getSetting(kAiSnapshotMaxVectorsSetting)) {
    if (auto most = parseInteger(*stored); most && *most >= 1 && *most <= 1'000'000'000) o.maxSnapshotVectors = *most;
  }
  return o;
}

Bytes deviceKeyFromHex(const std::string& text) {
  // Checked ahead of parsing, so a text of the wrong length gets this message and not the
  // parser's.
  if (text.size() != 64) throw InvalidArgumentError("Device key hex must be 64 characters (32 bytes).");
  return fromHex(text);
}

Bytes deviceKeyFromBase64(const std::string& text) {
  std::optional<Bytes> bytes = tryBase64Decode(text);
  if (!bytes || bytes->size() != 32) {
    // Bytes of the wrong length may still be key material, so they are wiped before the error is
    // raised.
    if (bytes) secureZero(*bytes);
    throw InvalidArgumentError("Device key must decode to exactly 32 bytes.");
  }
  return *bytes;
}

// The two forms cannot be confused: 64 characters of base64 stand for 46 to 48 bytes, never 32. A
// text of 64 characters with one that is not a hexadecimal digit goes to the base64 parser and
// ends as nullopt.
std::optional<Bytes> parseDeviceKey(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  bool hex = text->size() == 64;
  for (char c : *text) hex = hex && hexDigitValue(c) >= 0;
  // Both parsers raise on bad text; here that becomes nullopt, so callers cannot tell a damaged
  // key from one that was never stored.
  try {
    return hex ? deviceKeyFromHex(*text) : deviceKeyFromBase64(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

StoredAiConnection StoredAiConnection::fromJson(const Json& record) {
  if (!record.is_object()) throw FormatError("AI connection record is not an object");
  StoredAiConnection c;
  c.id = requiredText(record, "id");
  c.provider = requiredText(record, "provider");
  c.displayName = requiredText(record, "display_name");
  c.endpoint = optionalText(record, "endpoint");
  // Only an absent or null status becomes "active"; an empty text is kept as it is.
  c.status = optionalText(record, "status").value_or("active");
  // Called for its type check alone; the value is not kept. The metadata below is likewise checked
  // and then dropped.
  optionalText(record, "last_used_at");
  auto meta = record.find("metadata");
  if (meta != record.end() && !meta->is_null() && !meta->is_object()) {
    throw FormatError("AI connection record: \"metadata\" must be an object");
  }
  return c;
}

// The client is kept by reference, so it must outlive the service. The adapter options are copied
// into each adapter request made later.
AiConnectionService::AiConnectionService(BackupApiClient& api, ByteSpan deviceKey, PineconeAdapterOptions adapterOptions)
    : api_(api), crypto_(deviceKey), adapterOptions_(std::move(adapterOptions)) {}

AiConnectionService::AiConnectionService(BackupApiClient& api, const DeviceKeyRing& keys,
                                         PineconeAdapterOptions adapterOptions)
    : api_(api), crypto_(keys.encryptor()), adapterOptions_(std::move(adapterOptions)) {}

// Null is the sign for an unknown provider: testConnection turns it into a message, open into an
// exception.
std::unique_ptr<VectorDbAdapter> AiConnectionService::adapterFor(const std::string& provider) const {
  if (provider == "pinecone") return std::make_unique<PineconeAdapter>(adapterOptions_);
  return nullptr;
}

ConnectionTestResult AiConnectionService::testConnection(const std::string& apiKey,
                                                         const std::optional<std::string>& /*endpoint*/,
                                                         const std::string& provider) {
  // ok starts as false and is set only after the listing succeeds, so the early returns need to
  // fill in just the message.
  ConnectionTestResult result;
  auto adapter = adapterFor(provider);
  if (!adapter) {
    result.message = "Provider \"" + provider + "\" is not yet supported. Currently supported: pinecone.";
    return result;
  }
  // A local copy, because the adapter takes a connection object; the wipe covers this copy.
  VectorDbConnection credentials{apiKey};
  WipeOnExit wipe{credentials.apiKey};
  // A failed ping ends the test here, so the message in the handler below can say that the key was
  // accepted.
  if (!adapter->ping(credentials)) {
    result.message = "Unable to reach the provider with the supplied credential. Verify the API key and network connectivity.";
    return result;
  }
  try {
    result.availableIndexes = adapter->listIndexes(credentials);
    result.ok = true;
  } catch (const std::exception& e) {
    result.message = std::string("Authenticated, but failed to list indexes: ") + e.what();
  }
  return result;
}

StoredAiConnection AiConnectionService::saveConnection(const std::string& apiKey, const std::string& displayName,
                                                       const std::optional<std::string>& endpoint,
                                                       const std::string& provider) {
  // Encryption comes first: if it raises, nothing has been sent.
  const std::string encrypted = crypto_.encryptSecret(apiKey);
  Json reply = api_.aiConnectionCreate(displayName, encrypted, endpoint, provider);
  auto it = reply.find("connection");
  // This error comes after the create call has returned, so it does not show that no connection
  // was recorded.
  if (it == reply.end() || !it->is_object()) throw FormatError("connection_create reply has no \"connection\" object");
  return StoredAiConnection::fromJson(*it);
}

// Fills credentials through a reference so that the caller's wipe covers the key, even when the
// adapter call raises later.
std::unique_ptr<VectorDbAdapter> AiConnectionService::open(const StoredAiConnection& connection,
                                                           const std::string& encryptedCredential,
                                                           VectorDbConnection& credentials) {
  auto adapter = adapterFor(connection.provider);
  // Raised outside the try block, so it reaches the caller with its own type and is not reworded
  // as a key problem.
  if (!adapter) throw UnsupportedProviderError("Provider " + connection.provider + " not supported.");
  const std::string again = " Connect the provider again on this device (corvane ai-assets connect) to store its key anew.";
  try {
    credentials.apiKey = crypto_.decryptSecret(encryptedCredential);
  } catch (const FormatError& e) {
    throw StateError("The API key stored with connection \"" + connection.displayName + "\" is damaged (" + e.what() +
                     ")." + again);
  } catch (const CorvaneError&) {
    // The cipher's own words (an NTSTATUS code) tell a user nothing.
    throw StateError("The API key stored with connection \"" + connection.displayName +
                     "\" cannot be opened with this device's key or the earlier device keys this machine kept: it was "
                     "saved on another device, or before this machine kept its earlier keys." + again);
  }
  return adapter;
}

std::vector<VectorDbIndex> AiConnectionService::listIndexes(const StoredAiConnection& connection,
                                                            const std::string& encryptedCredential) {
  VectorDbConnection credentials;
  // Set up while the key is still empty, so it is in place before open fills it. The adapter is a
  // temporary that lasts until the listing has returned.
  WipeOnExit wipe{credentials.apiKey};
  return open(connection, encryptedCredential, credentials)->listIndexes(credentials);
}

// Same order as in listIndexes: credentials, wipe, then open, with the key wiped only after the
// whole snapshot has been taken.
VectorDbSnapshot AiConnectionService::snapshotIndex(const StoredAiConnection& connection,
                                                    const std::string& encryptedCredential, const VectorDbIndex& index) {
  VectorDbConnection credentials;
  WipeOnExit wipe{credentials.apiKey};
  return open(connection, encryptedCredential, credentials)->snapshotIndex(credentials, index);
}

void AiConnectionService::restoreSnapshot(const StoredAiConnection& connection, const std::string& targetIndexName,
                                          const std::string& encryptedCredential, const VectorDbSnapshot& snapshot) {
  VectorDbConnection credentials;
  WipeOnExit wipe{credentials.apiKey};
  // The adapter takes the snapshot before the target name, the reverse of this method's own
  // parameter order.
  open(connection, encryptedCredential, credentials)->restoreSnapshot(credentials, snapshot, targetIndexName);
}

}  // namespace corvane
