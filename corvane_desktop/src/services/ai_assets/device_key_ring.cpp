/*
 * Holds the current device key and the distinct earlier ones in order, and builds an encryptor
 * that writes under the first and can read under each. The constructor fixes that order, and both
 * encryption and the choice of reported error depend on it.
 */
#include "services/ai_assets/device_key_ring.h"

#include <algorithm>

#include "common/errors.h"
#include "services/ai_assets/ai_connection_service.h"
#include "services/ai_assets/vault_chunk_id.h"
#include "services/database/local_db.h"

namespace corvane {

namespace {

// Encrypts under the first key, opens with whichever key authenticates.
class KeyRingEncryptor : public AesGcmEncryptor {
 public:
  explicit KeyRingEncryptor(const std::vector<Bytes>& keys) {
    for (const Bytes& key : keys) encryptors_.push_back(createAesGcmEncryptor(key));
  }
  Bytes encrypt(ByteSpan plaintext) override { return encryptors_.front()->encrypt(plaintext); }
  Bytes decrypt(ByteSpan blob) override {
    std::exception_ptr first;
    for (auto& encryptor : encryptors_) {
      try {
        return encryptor->decrypt(blob);
      } catch (const InvalidArgumentError&) {
        throw;  // too short for any key
      } catch (const CorvaneError&) {
        if (!first) first = std::current_exception();
      }
    }
    // Reached only after each key failed. The ring always holds at least the current key, so
    // `first` is set by now.
    std::rethrow_exception(first);
  }
  Bytes keyBytes() const override { return encryptors_.front()->keyBytes(); }
  void dispose() override {
    for (auto& encryptor : encryptors_) encryptor->dispose();
  }

 private:
  std::vector<std::unique_ptr<AesGcmEncryptor>> encryptors_;
};

}  // namespace

DeviceKeyRing::DeviceKeyRing(ByteSpan current, const std::vector<std::string>& earlierTexts) {
  if (current.size() != AesGcmEncryptor::kKeySize) throw InvalidArgumentError("Key must be 32 bytes (256 bits)");
  keys_.emplace_back(current.begin(), current.end());
  for (const std::string& text : earlierTexts) {
    std::optional<Bytes> key = parseDeviceKey(text);
    // Text that does not parse is skipped, so one bad entry does not block the remaining keys.
    if (!key) continue;
    if (std::find(keys_.begin(), keys_.end(), *key) == keys_.end()) {
      keys_.push_back(std::move(*key));
    } else {
      // A duplicate never enters `keys_`, so the destructor would not wipe it. With current K1 and
      // earlier K1, K2, K2 the ring ends as K1, K2.
      secureZero(*key);
    }
  }
}

DeviceKeyRing DeviceKeyRing::load(LocalDb& db, ByteSpan current) {
  std::vector<std::string> kept = db.keptDeviceKeys();
  DeviceKeyRing ring(current, kept);
  // The texts are key material as well, and are wiped once the ring holds the parsed bytes.
  for (std::string& text : kept) secureZero(text.data(), text.size());
  return ring;
}

DeviceKeyRing::DeviceKeyRing(const DeviceKeyRing& other) : keys_(other.keys_) {}

DeviceKeyRing::~DeviceKeyRing() {
  for (Bytes& key : keys_) secureZero(key);
}

std::unique_ptr<AesGcmEncryptor> DeviceKeyRing::encryptor() const { return std::make_unique<KeyRingEncryptor>(keys_); }

std::set<std::string> DeviceKeyRing::keyTags() const {
  std::set<std::string> tags;
  for (const Bytes& key : keys_) tags.insert(vaultKeyTag(key));
  return tags;
}

}  // namespace corvane
