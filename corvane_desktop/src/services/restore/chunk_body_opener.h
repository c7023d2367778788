#pragma once
// ChunkBodyOpener: how every restore (folder, zip, Hyper-V, volume image,
// System State, SQL Server) turns one stored chunk body into its plaintext.
// The body goes to the decrypt workers when the restore has them, else to
// the plan's key here; a body that does not open under that key is tried
// once more with the plan's fallback, the other key of an open data-key
// rotation: while a rotation (or its abort) is part-way, one point's packs
// may lie under both keys, and its manifest under either. A plaintext plan
// (no key) hands the body back as it is; its check is the caller's hash.
//
// Threads: open() may be called from many threads at once; the opener's
// encryptors are its own copies (an encryptor serves one thread at a time)
// and are used under one lock. Cost per body: one decryption, two when it
// lies under the other key (plus one copy of the body for a pool that may
// have to hand it over to the fallback).

#include <memory>
#include <mutex>
#include <optional>

#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"
#include "services/keys/restore_decrypt_guard.h"

namespace corvane {

class RestoreDecryptWorkerPool;

class ChunkBodyOpener {
 public:
  // `pool` may be null (decryption on the calling thread). `encryptor` null
  // with no pool: the bodies are plaintext. `fallback` null: no rotation open.
  ChunkBodyOpener(RestoreDecryptWorkerPool* pool, const std::shared_ptr<AesGcmEncryptor>& encryptor,
                  const std::shared_ptr<AesGcmEncryptor>& fallback);
  // The plan's key and its fallback.
  ChunkBodyOpener(RestoreDecryptWorkerPool* pool, const RestoreDecryptPlan& plan);
  ~ChunkBodyOpener();
  ChunkBodyOpener(const ChunkBodyOpener&) = delete;
  ChunkBodyOpener& operator=(const ChunkBodyOpener&) = delete;

  // Whether bodies are decrypted at all.
  bool decrypts() const { return pool_ != nullptr || encryptor_ != nullptr; }
  bool hasFallback() const { return fallback_ != nullptr; }
  // The data key of the plan (null for plaintext), with which a restore
  // checks a pack's index against the pack before it blames the pack
  // (damaged_copy.h).
  const Bytes* dataKey() const { return dataKey_ ? &*dataKey_ : nullptr; }

  // The plaintext of one body. Raises what decrypting under the plan's key
  // raised when the fallback does not open it either (or there is none),
  // and RestoreDecryptWorkerCancelled unchanged.
  Bytes open(ByteSpan stored);
  // The same, handing the body to the workers without a copy when no
  // fallback may need it.
  Bytes open(Bytes stored);

 private:
  Bytes openWithFallback(ByteSpan stored, std::exception_ptr first);

  RestoreDecryptWorkerPool* pool_;
  std::unique_ptr<AesGcmEncryptor> encryptor_;
  std::unique_ptr<AesGcmEncryptor> fallback_;
  std::optional<Bytes> dataKey_;
  std::mutex mutex_;
};

}  // namespace corvane
