/*
 * Keeps SQL credentials in an in-memory cache backed by one AES-GCM encrypted file, whose key is
 * hashed from a salt file, the host name and configured key material. The first read or change
 * loads the file into the cache; later calls work on the cache alone. Changes return at once and
 * start a delayed write, which flushPending() or the destructor can bring forward. mutex_ guards
 * the cache and the pending write, while writeMutex_ lets one write run at a time.
 */
#include "services/keys/credential_vault.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "common/errors.h"
#include "common/visible_text.h"
#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
#include "platform/atomic_file.h"
#include "platform/owner_only.h"
#include "platform/paths.h"
#include "services/keys/key_files.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kVaultVersion = 1;
constexpr std::size_t kSaltSize = 32;
// Version byte, IV and tag around an empty ciphertext: anything shorter cannot be a vault.
constexpr std::size_t kMinBlobSize = 1 + AesGcmEncryptor::kIvSize + AesGcmEncryptor::kTagSize;

void logFailure(const std::string& operation, const std::exception& e) {
  std::cerr << "CredentialVault." << oneLineText(operation) << " failed: " << oneLineText(e.what()) << std::endl;
}

void createFolder(const fs::path& dir) {
  std::error_code ec;
  createOwnerOnlyFolders(dir, ec);
  if (ec) throw FileSystemError("create directory", dir.string(), ec.value());
}

}  // namespace

std::string systemHostName() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is withheld from gethostname, so even a truncated
  // name ends in a null.
  if (::gethostname(name, sizeof(name) - 1) != 0) throw StateError("host name is unavailable");
  return name;
}

// Built on the first call and destroyed at process exit, when the destructor writes what is still
// pending.
CredentialVault& CredentialVault::instance() {
  static CredentialVault vault;
  return vault;
}

CredentialVault::CredentialVault(CredentialVaultConfig config) : config_(std::move(config)) {
  if (!config_.scheduler) config_.scheduler = std::make_shared<ThreadTimerScheduler>();
  if (!config_.hostName) config_.hostName = systemHostName;
}

CredentialVault::~CredentialVault() {
  // A change that is only in the cache would be lost with the process.
  flushPending();
}

fs::path CredentialVault::saltPath() const {
  return (config_.folder ? *config_.folder : paths::userDataDir() / "credentials") / "vault.salt";
}

fs::path CredentialVault::vaultPath() const { return saltPath().parent_path() / "vault.enc"; }

// --- reading ---

CredentialVault::Entries& CredentialVault::ensureCache() {
  // Loading under the lock makes concurrent callers share one load; a failed
  // load leaves no cache, so the next call loads again.
  if (!cache_) cache_ = loadFromDisk();
  // The reference points into cache_, so callers use it only while they hold mutex_.
  return *cache_;
}

CredentialVault::Entries CredentialVault::loadFromDisk() {
  std::optional<Bytes> blob = readFileIfExists(vaultPath());
  // A missing or empty file is an empty vault, and no salt is created for it.
  if (!blob || blob->empty()) return {};
  SecretBytes key = deriveMasterKey();
  SecretBytes plain(decryptBlob(*blob, key.span()));
  Json json = Json::parse(plain.span().begin(), plain.span().end());
  if (!json.is_object()) throw FormatError("vault content is not a JSON object");
  Entries entries;
  auto credentials = json.find("credentials");
  // An absent or null list loads as empty, but one of another type raises. The cache then stays
  // unset, so a save fails instead of replacing the file.
  if (credentials == json.end() || credentials->is_null()) return entries;
  if (!credentials->is_object()) throw FormatError("vault \"credentials\" is not a JSON object");
  for (auto& [id, value] : credentials->items()) {
    // Values that are not objects are skipped, and since flush() writes just the cache, the next
    // write leaves them out.
    if (value.is_object()) entries.emplace_back(id, SqlCredential::fromVaultJson(value));
  }
  return entries;
}

// SHA-256 over salt, host name and key material, in that order. A change to any of them gives
// another key, and an existing vault no longer decrypts.
SecretBytes CredentialVault::deriveMasterKey() {
  fs::path path = saltPath();
  Bytes salt;
  if (std::optional<Bytes> existing = readFileIfExists(path)) {
    // A salt of the wrong size raises rather than being regenerated, because a new salt could not
    // open the existing vault.
    if (existing->size() != kSaltSize) {
      throw StateError("Vault salt at " + path.string() + " is " + std::to_string(existing->size()) +
                       " bytes, expected 32. Vault is corrupt — delete the credentials/ folder to reset (loses all "
                       "credentials).");
    }
    salt = std::move(*existing);
  } else {
    createFolder(path.parent_path());
    salt = randomBytes(kSaltSize);
    // Stored before the key is used, since later runs need the same 32 bytes to rebuild it.
    writeFileAtomic(path, salt, 0600);
  }
  Sha256 hash;
  hash.update(salt);
  hash.update(toBytes(config_.hostName()));
  hash.update(toBytes(config_.keyMaterial));
  Sha256Digest digest = hash.finish();
  SecretBytes key(ByteSpan(digest.data(), digest.size()));
  secureZero(digest.data(), digest.size());
  return key;
}

Bytes CredentialVault::decryptBlob(ByteSpan blob, ByteSpan key) {
  if (blob.size() < kMinBlobSize) throw StateError("vault blob too short (" + std::to_string(blob.size()) + " bytes)");
  if (blob[0] != kVaultVersion) {
    throw StateError("unsupported vault version " + std::to_string(blob[0]) + " (this build expects 1)");
  }
  auto encryptor = createAesGcmEncryptor(key);
  return encryptor->decrypt(blob.subspan(1));
}

std::optional<SqlCredential> CredentialVault::readCredential(const std::string& credentialId) {
  try {
    std::lock_guard lock(mutex_);
    for (const auto& [id, credential] : ensureCache()) {
      if (id == credentialId) return credential;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    logFailure("readCredential", e);
    return std::nullopt;
  }
}

// Lets load errors through, unlike listAll(), which logs them and returns an empty map.
std::map<std::string, SqlCredential> CredentialVault::readAll() {
  std::lock_guard lock(mutex_);
  const Entries& entries = ensureCache();
  return std::map<std::string, SqlCredential>(entries.begin(), entries.end());
}

std::map<std::string, SqlCredential> CredentialVault::listAll() {
  try {
    return readAll();
  } catch (const std::exception& e) {
    logFailure("listAll", e);
    return {};
  }
}

// --- changing ---

bool CredentialVault::saveCredential(const SqlCredential& credential, const std::string& credentialId) {
  // Checked outside the try block, so an empty id raises instead of returning false.
  if (credentialId.empty()) throw InvalidArgumentError("credentialId must not be empty");
  try {
    std::lock_guard lock(mutex_);
    Entries& entries = ensureCache();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == credentialId; });
    if (it != entries.end()) {
      it->second = credential;
    } else {
      entries.emplace_back(credentialId, credential);
    }
    scheduleFlush();
    // True means the change is in the cache and a write is scheduled, not that it is on disk.
    return true;
  } catch (const std::exception& e) {
    logFailure("saveCredential", e);
    return false;
  }
}

bool CredentialVault::deleteCredential(const std::string& credentialId) {
  try {
    std::lock_guard lock(mutex_);
    Entries& entries = ensureCache();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == credentialId; });
    // An unknown id gives false without scheduling a write; a failed load gives false too, but is
    // logged.
    if (it == entries.end()) return false;
    entries.erase(it);
    scheduleFlush();
    return true;
  } catch (const std::exception& e) {
    logFailure("deleteCredential", e);
    return false;
  }
}

// Call with mutex_ held. Each change restarts the delay, but a burst shares one promise: with a
// 500 ms debounce, changes at 0 and 300 ms lead to one write at about 800 ms.
void CredentialVault::scheduleFlush() {
  if (timer_) config_.scheduler->cancel(*timer_);
  if (!pending_) {
    pending_ = std::make_shared<std::promise<bool>>();
    pendingResult_ = pending_->get_future().share();
  }
  timer_ = config_.scheduler->schedule(config_.debounce, [this] { flush(); });
}

bool CredentialVault::flushPending() {
  std::shared_future<bool> running;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) return true;
    // A successful cancel means the delayed write has not begun, so this thread does it below.
    if (timer_ && config_.scheduler->cancel(*timer_)) {
      timer_.reset();
    } else {
      // The delayed write has started on the scheduler's thread: its result
      // is the answer.
      running = pendingResult_;
    }
  }
  // Waits after mutex_ is released, because the running flush() needs that lock to take its
  // snapshot.
  if (running.valid()) return running.get();
  return flush();
}

bool CredentialVault::flush() {
  // Taken before mutex_ and held to the end, so snapshots reach the disk in the order they were
  // made. mutex_ covers just the snapshot, leaving reads and changes free during encryption and
  // file access.
  std::lock_guard writing(writeMutex_);
  std::shared_ptr<std::promise<bool>> completion;
  Json credentials = Json::object();
  {
    std::lock_guard lock(mutex_);
    // Taking the promise here means a change made after the snapshot opens a new one and is not
    // reported as written by this run.
    completion = std::move(pending_);
    pending_.reset();
    timer_.reset();
    // Without a loaded cache there is nothing this process could add, and
    // writing an empty vault would destroy the one on disk.
    if (!cache_) {
      if (completion) completion->set_value(true);
      return true;
    }
    for (const auto& [id, credential] : *cache_) credentials[id] = credential.toVaultJson();
  }
  bool ok = false;
  try {
    createFolder(vaultPath().parent_path());
    SecretBytes key = deriveMasterKey();
    Json document = Json::object();
    document["credentials"] = std::move(credentials);
    SecretBytes plain(toBytes(document.dump()));
    auto encryptor = createAesGcmEncryptor(key.span());
    // The version byte stays outside the encrypted part, so decryptBlob() can reject an unknown
    // version before decrypting.
    Bytes blob{kVaultVersion};
    Bytes sealed = encryptor->encrypt(plain.span());
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    // Replaced in one rename: the previous vault stays whole until the new
    // one is on disk.
    writeFileAtomic(vaultPath(), blob, 0600);
    ok = true;
  } catch (const std::exception& e) {
    logFailure("_flush", e);
  }
  // Set on failure as well, so a waiting flushPending() receives false rather than a
  // broken_promise exception.
  if (completion) completion->set_value(ok);
  return ok;
}

}  // namespace corvane
