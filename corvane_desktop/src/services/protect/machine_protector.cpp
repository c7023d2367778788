/*
 * Seals bytes with AES-256-GCM under a key file that is created on first use. A protect or
 * unprotect call fetches the key through secret(), which answers from a mutex-guarded cache or
 * falls back to loadOrCreateSecret, and then runs gcmSeal or gcmOpen outside the lock. The helpers
 * report trouble by throwing, and the two public calls turn those exceptions into failure results.
 * The key file is put in place with a hard link, so processes racing on first use end up with the
 * same key.
 */
#include "services/protect/machine_protector.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/errors.h"
#include "platform/atomic_file.h"
#include "platform/owner_only.h"
#include "platform/paths.h"

namespace corvane {

namespace {

// Blob: "CVMP", version 1, 12-byte IV, ciphertext, 16-byte tag; the five
// header bytes are authenticated as additional data.
constexpr std::uint8_t kHeader[5] = {'C', 'V', 'M', 'P', 1};
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;

// Frees the context on every way out of a scope, throws included. ctx is null when allocation
// fails, so both users test it first.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

Bytes gcmSeal(const Bytes& key, ByteSpan plaintext) {
  // Sealing adds 33 bytes: a 3-byte plaintext gives 5 + 12 + 3 + 16 = 36, with the tag starting at
  // offset 20.
  Bytes out(sizeof kHeader + kIvSize + plaintext.size() + kTagSize);
  std::copy(std::begin(kHeader), std::end(kHeader), out.begin());
  std::uint8_t* iv = out.data() + sizeof kHeader;
  // GCM loses its protection if an IV repeats under one key, so each blob draws a fresh one.
  if (RAND_bytes(iv, kIvSize) != 1) throw StateError("random source failed");
  CipherContext c;
  int len = 0;
  std::uint8_t* ct = iv + kIvSize;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, kHeader, sizeof kHeader) != 1 ||
      EVP_EncryptUpdate(c.ctx, ct, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plaintext.size()) != 1)
    throw StateError("AES-GCM encryption failed");
  return out;
}

Bytes gcmOpen(const Bytes& key, ByteSpan blob) {
  // The size test must come first: below 33 bytes std::equal could read past the end and ctLen
  // would wrap around.
  if (blob.size() < sizeof kHeader + kIvSize + kTagSize || !std::equal(std::begin(kHeader), std::end(kHeader), blob.begin()))
    throw FormatError("not a protected blob of this machine");
  const std::uint8_t* iv = blob.data() + sizeof kHeader;
  const std::uint8_t* ct = iv + kIvSize;
  std::size_t ctLen = blob.size() - sizeof kHeader - kIvSize - kTagSize;
  Bytes out(ctLen);
  CipherContext c;
  int len = 0;
  Bytes tag(ct + ctLen, ct + ctLen + kTagSize);
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, kHeader, sizeof kHeader) == 1 &&
            EVP_DecryptUpdate(c.ctx, out.data(), &len, ct, static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, out.data() + len, &len) == 1;
  // The tag is checked by the final call, after decrypted bytes have already been written to out,
  // so a failure must wipe them.
  if (!ok) {
    secureZero(out);
    throw IntegrityError("protected blob does not verify under this machine's secret");
  }
  return out;
}

void ensurePrivateFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  createOwnerOnlyFolders(dir, ec);
  if (ec) throw FileSystemError("create folder failed", dir.string(), ec.value());
  // Only the owner may list or enter the folder of machine secrets.
  ::chmod(dir.c_str(), 0700);
}

// Reads the secret, or creates it when there is none. Creation must never
// replace a secret another process made a moment earlier (that would make
// everything protected under it unreadable), so the new file is written
// completely under a private name and then hard-linked to the real name,
// which fails when the name already exists.
Bytes loadOrCreateSecret(const std::filesystem::path& path) {
  if (auto existing = readFileIfExists(path)) {
    if (existing->size() != LocalMachineProtector::kSecretSize) {
      secureZero(*existing);
      throw FormatError("machine secret " + path.string() + " has the wrong length");
    }
    return std::move(*existing);
  }
  ensurePrivateFolder(path.parent_path());
  Bytes secret(LocalMachineProtector::kSecretSize);
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) throw StateError("random source failed");
  std::random_device rd;
  auto staging = path;
  // Staging sits beside the target because a hard link cannot cross file systems; the random
  // number tells apart threads that share a pid.
  staging += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  writeFileAtomic(staging, secret, 0600);
  int rc = ::link(staging.c_str(), path.c_str());
  // Saved at once, since unlink may overwrite errno.
  int err = errno;
  ::unlink(staging.c_str());
  if (rc == 0) return secret;
  // On EEXIST another process won: our secret is dropped and theirs is read instead.
  secureZero(secret);
  if (err != EEXIST) throw FileSystemError("link failed", path.string(), err);
  Bytes theirs = readFile(path);
  if (theirs.size() != LocalMachineProtector::kSecretSize) {
    secureZero(theirs);
    throw FormatError("machine secret " + path.string() + " has the wrong length");
  }
  return theirs;
}

}  // namespace

std::filesystem::path LocalMachineProtector::resolveSecretPath() {
  return paths::machineDataDir() / "encryption" / "machine-protector.key";
}

LocalMachineProtector::~LocalMachineProtector() { secureZero(cachedSecret_); }

// Hands out a copy, so a caller can wipe its key without damaging the cache.
Bytes LocalMachineProtector::secret() {
  auto path = resolveSecretPath();
  std::lock_guard<std::mutex> lock(mutex_);
  // The file is re-checked on every call: a secret that was deleted or
  // replaced must not keep working from memory.
  if (path == cachedPath_ && !cachedSecret_.empty() && std::filesystem::exists(path)) return cachedSecret_;
  // Loading comes before the wipe: if it throws, the cache stays as it was.
  Bytes s = loadOrCreateSecret(path);
  secureZero(cachedSecret_);
  cachedSecret_ = s;
  cachedPath_ = path;
  return s;
}

DpapiResult LocalMachineProtector::protect(ByteSpan plaintext) {
  if (plaintext.empty()) return DpapiResult::failure("protect: empty input");
  try {
    Bytes key = secret();
    Bytes out = gcmSeal(key, plaintext);
    secureZero(key);
    return DpapiResult::success(std::move(out));
  } catch (const std::exception& e) {
    return DpapiResult::failure(std::string("protect threw: ") + e.what());
  }
}

DpapiResult LocalMachineProtector::unprotect(ByteSpan blob) {
  if (blob.empty()) return DpapiResult::failure("unprotect: empty input");
  try {
    // Runs before the blob is examined, so where no secret exists yet, even a malformed blob
    // causes one to be created.
    Bytes key = secret();
    Bytes out;
    try {
      out = gcmOpen(key, blob);
    } catch (...) {
      secureZero(key);
      throw;
    }
    secureZero(key);
    return DpapiResult::success(std::move(out));
  } catch (const std::exception& e) {
    return DpapiResult::failure(std::string("unprotect threw: ") + e.what());
  }
}

// Built on the first call, which C++ makes thread-safe; its destructor wipes the cached secret at
// normal exit.
MachineProtector& machineProtector() {
  static LocalMachineProtector instance;
  return instance;
}

}  // namespace corvane
