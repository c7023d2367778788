#pragma once
// PackRekeyer: moves the chunk bodies inside the packs of one backup set on
// one destination from one data key to another, so that a rotation keeps the
// backup history that lives in packs.
//
// An encrypted body is exactly as long under any key, so every body keeps
// its offset and the index files stay as they are; only the .pack object is
// replaced, by a complete re-encrypted copy (the backends store an object
// under a temporary name and rename it into place, so a reader or a crash
// sees the old pack or the new one, never a mix). After the new copy is
// stored, the pack's key marker (PackKeyTag) is switched to the target key's
// tag, which is also what lets backups deduplicate against it again: a pack
// still marked with the old key is never reused, so chunks under the old key
// are never referenced by a new manifest.
//
// Resumable and idempotent: a pack already marked with the target tag is
// skipped without being read, and in an unmarked pack bodies already under
// the target key are kept as they are. Packs marked "plain" and packs whose
// first body decrypts under neither key (written unencrypted, or under a key
// this rotation does not know) are left alone and logged. A later body that
// decrypts under neither key fails the pack before anything is replaced.
//
// Blocking, on the caller's thread; the encryptors are used by that thread
// only. Memory: one 8 MiB read block and one body at a time (plus whatever
// the backend's putStream buffers).

#include <cstdint>
#include <functional>
#include <string>

#include "encryption/aes_gcm_encryptor.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct PackRekeyResult {
  std::int64_t packsListed = 0;
  std::int64_t packsRewritten = 0;
  std::int64_t packsAlreadyDone = 0;
  std::int64_t packsLeftAlone = 0;
  std::int64_t bodiesRekeyed = 0;
};

class PackRekeyer {
 public:
  PackRekeyer(AesGcmEncryptor& target, AesGcmEncryptor& other);

  // Every pack under `packsPrefix` ("users/<userId>/sets/<setId>/packs/").
  // Raises on the first pack that cannot be moved (a failed read, a refused
  // write, a body under neither key after the first).
  PackRekeyResult rekeyPacks(BackupBackend& backend, const std::string& packsPrefix);

  // The packs prefix of the set a manifest key belongs to.
  static std::string packsPrefixForManifest(const std::string& manifestStorageKey);

 private:
  enum class Outcome { rewritten, alreadyDone, leftAlone };
  Outcome rekeyPack(BackupBackend& backend, const std::string& packKey, PackRekeyResult& result);
  // Whether the pack's first body opens under the other key and not the
  // target's (false when it cannot be read or opens under neither).
  bool firstBodyUnderOther(BackupBackend& backend, const std::string& packKey);

  AesGcmEncryptor& target_;
  AesGcmEncryptor& other_;
  std::string targetTag_;
};

}  // namespace corvane
