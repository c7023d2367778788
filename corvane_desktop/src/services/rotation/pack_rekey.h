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
// skipped after a read of its first piece that opens (proving the marker
// moved with the pack), and bodies already under the target key are kept as
// they are. Which key a pack is under is judged by its pieces, never by one
// alone: the first piece that opens under either key tells, and a piece
// that opens under neither (a flipped byte, a bad sector) is read again on
// its own and, failing again, kept as stored and recorded as damaged
// (damaged_chunks.h), so the set's next backup stores its content again
// while every other piece of the pack moves. A record that cannot be
// written fails the pack. Packs marked "plain", and unmarked packs of which
// no piece opens under either key (written unencrypted, or under a key this
// rotation does not know), are left alone and logged (an unmarked pack is
// given up after its first few pieces); a pack marked with either key of
// which no piece opens has every piece recorded as damaged. A pack whose
// index reads absent (away for a while, or never written by a backup that
// was cut off) halts the walk unless it is marked "plain": without the
// index neither its key nor its pieces can be told, and a rotation that
// went on would forget the key it may still be under.
//
// Blocking, on the caller's thread; the encryptors are used by that thread
// only. Memory: one 8 MiB read block and one body at a time (plus whatever
// the backend's putStream buffers).

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "encryption/aes_gcm_encryptor.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct PackRekeyResult {
  std::int64_t packsListed = 0;
  std::int64_t packsRewritten = 0;
  std::int64_t packsAlreadyDone = 0;
  std::int64_t packsLeftAlone = 0;
  std::int64_t bodiesRekeyed = 0;
  std::int64_t piecesRecordedDamaged = 0;
};

class PackRekeyer {
 public:
  PackRekeyer(AesGcmEncryptor& target, AesGcmEncryptor& other);

  // Every pack under `packsPrefix` ("users/<userId>/sets/<setId>/packs/").
  // Raises on the first pack that cannot be moved (a failed read, a refused
  // write, a body under neither key after the first, an index that reads
  // absent: noIndexText).
  PackRekeyResult rekeyPacks(BackupBackend& backend, const std::string& packsPrefix);

  // Why a pack whose index reads absent halts the walk.
  static std::string noIndexText(const std::string& packKey, const std::string& destination);

  // The packs prefix of the set a manifest key belongs to.
  static std::string packsPrefixForManifest(const std::string& manifestStorageKey);

 private:
  enum class Outcome { rewritten, alreadyDone, leftAlone };
  enum class Under { target, other, neither };
  // `marked`: the pack carries the marker of either key.
  Outcome rekeyPack(BackupBackend& backend, const std::string& packKey, bool marked, PackRekeyResult& result);
  // Which key opens `body`; the plaintext goes to `plainUnderOther` (when
  // given) if it is the other key.
  Under underWhich(ByteSpan body, Bytes* plainUnderOther = nullptr);
  // The first piece of the pack that opens under either key, and which;
  // none when none does (of the first few, for a pack `marked` with neither
  // key) or a piece cannot be read. Raises when the index reads absent.
  std::optional<std::pair<std::size_t, Under>> firstOpening(BackupBackend& backend, const std::string& packKey,
                                                            bool marked);
  // Whether that piece opens under the other key.
  bool firstOpeningUnderOther(BackupBackend& backend, const std::string& packKey);
  // Records each piece as damaged beside the pack; raises when the
  // destination refuses a record.
  void recordDamaged(BackupBackend& backend, const std::string& packKey, const std::set<std::string>& ids,
                     PackRekeyResult& result);

  AesGcmEncryptor& target_;
  AesGcmEncryptor& other_;
  std::string targetTag_;
  std::string otherTag_;
};

}  // namespace corvane
