#pragma once
// The credential vault: SQL Server logins kept on this machine under ids the
// caller chooses, in one encrypted file per user beside a salt file:
//
//   <app-support>/Corvane/credentials/vault.salt   32 random bytes
//   <app-support>/Corvane/credentials/vault.enc    0x01, 12-byte nonce,
//                                                  AES-256-GCM of the JSON
//
// The key is SHA-256(salt, host name, key material), so a vault opens only
// where the same salt file and host name are found. The vault is read once
// per process into a cache; each change schedules one write 250 ms after the
// last change (flushPending writes at once). Both files are replaced
// atomically, so a crash leaves the previous vault or the new one.
//
// Thread-safe: calls may come from any thread; the delayed write runs on the
// scheduler's thread. Passwords never appear in logs or text forms.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/keys/secret_bytes.h"
#include "services/keys/sql_credential.h"
#include "services/keys/timer_scheduler.h"

namespace corvane {

// The key material of every vault written so far. Changing it makes existing
// vaults unreadable, so it stays the same in every version.
inline constexpr const char* kDefaultVaultKeyMaterial =
    "5f1c8e2a9b7d40e6a3c2f18d7e6b5a4c93d2e1f0a8b7c6d5e4f3a2b1c0d9e8f7";

// The computer's host name as the operating system reports it.
std::string systemHostName();

struct CredentialVaultConfig {
  // The credentials folder; default <app-support>/Corvane/credentials,
  // resolved when a path is needed.
  std::optional<std::filesystem::path> folder;
  // 64 hexadecimal characters mixed into the key (as UTF-8 text).
  std::string keyMaterial = kDefaultVaultKeyMaterial;
  std::function<std::string()> hostName = systemHostName;
  // Runs the delayed writes; default a ThreadTimerScheduler of its own.
  std::shared_ptr<TimerScheduler> scheduler;
  std::chrono::milliseconds debounce{250};
};

class CredentialVault {
 public:
  static CredentialVault& instance();

  explicit CredentialVault(CredentialVaultConfig config = {});
  // Writes a change that is still waiting for its delay.
  ~CredentialVault();
  CredentialVault(const CredentialVault&) = delete;
  CredentialVault& operator=(const CredentialVault&) = delete;

  // Nothing when there is no such entry or the vault cannot be loaded.
  std::optional<SqlCredential> readCredential(const std::string& credentialId);
  // A copy of every entry; empty when the vault cannot be loaded.
  std::map<std::string, SqlCredential> listAll();
  // The same, but a vault that cannot be loaded raises its reason, so a page
  // can tell an unreadable vault from an empty one.
  std::map<std::string, SqlCredential> readAll();
  // InvalidArgumentError "credentialId must not be empty" for an empty id.
  // True: cached and scheduled for writing (not yet on disk).
  bool saveCredential(const SqlCredential& credential, const std::string& credentialId);
  // True when an entry was removed (a write is then scheduled).
  bool deleteCredential(const std::string& credentialId);
  // Runs a waiting write now and answers its success; true when none waits.
  bool flushPending();

  std::filesystem::path saltPath() const;
  std::filesystem::path vaultPath() const;

 private:
  using Entries = std::vector<std::pair<std::string, SqlCredential>>;

  Entries& ensureCache();  // callers hold mutex_
  Entries loadFromDisk();
  SecretBytes deriveMasterKey();
  Bytes decryptBlob(ByteSpan blob, ByteSpan key);
  void scheduleFlush();  // callers hold mutex_
  bool flush();

  CredentialVaultConfig config_;
  std::mutex mutex_;       // cache and pending write
  std::mutex writeMutex_;  // one file write at a time
  std::optional<Entries> cache_;
  std::optional<TimerScheduler::TimerId> timer_;
  std::shared_ptr<std::promise<bool>> pending_;
  std::shared_future<bool> pendingResult_;
};

}  // namespace corvane
