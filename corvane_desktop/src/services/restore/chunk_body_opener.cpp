/*
 * Decrypts a stored body with one first try and, if that raises and a fallback key exists, one
 * retry. The first try waits on the worker pool when there is one; the retry runs on the calling
 * thread. The mutex guards the two local encryptors only, so pool decryptions run without it.
 */
#include "services/restore/chunk_body_opener.h"

#include "services/keys/secret_bytes.h"
#include "services/restore/restore_decrypt_worker_pool.h"

namespace corvane {

namespace {

std::unique_ptr<AesGcmEncryptor> ownCopy(const std::shared_ptr<AesGcmEncryptor>& of) {
  if (!of) return nullptr;
  SecretBytes key(of->keyBytes());
  return createAesGcmEncryptor(key.span());
}

}  // namespace

ChunkBodyOpener::ChunkBodyOpener(RestoreDecryptWorkerPool* pool, const std::shared_ptr<AesGcmEncryptor>& encryptor,
                                 const std::shared_ptr<AesGcmEncryptor>& fallback)
    : pool_(pool), encryptor_(ownCopy(encryptor)), fallback_(ownCopy(fallback)) {
  if (encryptor) dataKey_ = encryptor->keyBytes();
}

ChunkBodyOpener::~ChunkBodyOpener() {
  if (dataKey_) secureZero(*dataKey_);
}

ChunkBodyOpener::ChunkBodyOpener(RestoreDecryptWorkerPool* pool, const RestoreDecryptPlan& plan)
    : ChunkBodyOpener(pool, plan.encryptor, plan.fallback) {}

Bytes ChunkBodyOpener::open(ByteSpan stored) {
  try {
    if (pool_) return pool_->decrypt(Bytes(stored.begin(), stored.end())).get();
    if (!encryptor_) return Bytes(stored.begin(), stored.end());
    std::lock_guard lock(mutex_);
    return encryptor_->decrypt(stored);
  } catch (const RestoreDecryptWorkerCancelled&) {
    // Caught ahead of the general handler so that a cancellation is not retried under the
    // fallback.
    throw;
  } catch (const std::exception&) {
    // Unwinding has already released the lock taken in the try block, so openWithFallback() can
    // lock the same non-recursive mutex without deadlock.
    return openWithFallback(stored, std::current_exception());
  }
}

Bytes ChunkBodyOpener::open(Bytes stored) {
  if (!decrypts()) return stored;
  // The span overload leaves `stored` intact here, so the retry still has the bytes to read.
  if (!pool_ || fallback_) return open(ByteSpan(stored));
  return pool_->decrypt(std::move(stored)).get();
}

Bytes ChunkBodyOpener::openWithFallback(ByteSpan stored, std::exception_ptr first) {
  if (!fallback_) std::rethrow_exception(first);
  // Moved to the other key of the open rotation already (or not yet).
  std::lock_guard lock(mutex_);
  try {
    return fallback_->decrypt(stored);
  } catch (const std::exception&) {
    // The fallback's own error is dropped.
    std::rethrow_exception(first);
  }
}

}  // namespace corvane
