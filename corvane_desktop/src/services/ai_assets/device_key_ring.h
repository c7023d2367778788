#pragma once
// This device's key with the earlier ones this machine kept
// (LocalDb::keptDeviceKeys): what AI snapshots and stored AI connections are
// opened with. The account hands out a new key at every registration, so a
// snapshot or connection stored before a sign-out, an expired sign-in or a
// new account is under an earlier key; it opens here as long as that key
// was kept. New data is always stored under the current key.
//
// Value type; the keys are wiped when it goes. Any thread; an encryptor it
// hands out is used by one thread at a time.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"

namespace corvane {

class LocalDb;

class DeviceKeyRing {
 public:
  // `current` (32 bytes), then each earlier key text that parses
  // (parseDeviceKey) and differs from the keys before it.
  DeviceKeyRing(ByteSpan current, const std::vector<std::string>& earlierTexts = {});
  // The current key and every key `db` kept (a kept key that cannot be read
  // is left out by the database, with its line).
  static DeviceKeyRing load(LocalDb& db, ByteSpan current);
  ~DeviceKeyRing();
  DeviceKeyRing(const DeviceKeyRing& other);
  DeviceKeyRing& operator=(const DeviceKeyRing&) = delete;

  ByteSpan current() const { return keys_.front(); }
  std::size_t size() const { return keys_.size(); }
  // Encrypts under the current key; decrypts a blob under the first key that
  // authenticates it (the current one first), and raises the current key's
  // failure when none does.
  std::unique_ptr<AesGcmEncryptor> encryptor() const;
  // Every key, the current one first.
  std::vector<ByteSpan> keys() const { return std::vector<ByteSpan>(keys_.begin(), keys_.end()); }
  // The vault key tag of every key (vault_chunk_id.h).
  std::set<std::string> keyTags() const;

 private:
  std::vector<Bytes> keys_;
};

}  // namespace corvane
