#pragma once
// Whether a restore point's content is still in the store: every chunk its
// manifest names is listed by the index of a pack that is there (and, where
// the destination tells lengths cheaply, lies within that pack's length). A
// manifest that reads whole proves nothing of the data it points at: a pack
// lost to a disk error, a sync tool or a hand leaves a point that lists its
// files and restores none of the lost ones. Retention counts a point among
// those it keeps only when this holds.
//
// Three answers:
//  - held: the store holds every chunk the point names;
//  - lacking: some chunk is in no pack, and nothing else could hold it
//    (every index of a present pack was read, and no present pack lacks
//    its index): the point no longer restores whole;
//  - unknown: the check itself could not tell (the packs could not be
//    listed, an index could not be read, a pack has no index yet, the
//    manifest could not be read for its references). Treated as unproven,
//    never as lacking.
//
// The store's side is read once, on the first question: one listing of the
// set's packs and a read of each present pack's index (ChunkResolver's
// loadCatalogOfPresentPacks). A point's references come from the caller
// when it has them (the references cache of manifest_refs_cache.h), else
// from one whole read of its manifest, opened with the key given (or the
// previous one of an open rotation).
//
// Not thread-safe; one owner. Blocks on the destination. Memory: the
// catalog of the set (56 bytes per distinct chunk).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
#include "services/catalog/chunk_resolver.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct PointContentVerdict {
  enum class Kind { held, lacking, unknown };
  Kind kind = Kind::unknown;
  std::int64_t missingChunks = 0;  // lacking: the chunks it names that no pack holds
  std::string why;                 // lacking and unknown: in words for a log line

  bool held() const { return kind == Kind::held; }
};

class PointContent {
 public:
  PointContent(BackupBackend& backend, const std::string& userId, const std::string& setId,
               AesGcmEncryptor* encryptor, AesGcmEncryptor* previous);

  // `references`: the point's chunk ids when the caller knows them; none
  // reads its manifest at `manifestKey`.
  PointContentVerdict judge(const std::string& manifestKey,
                            const std::optional<std::vector<Sha256Digest>>& references = std::nullopt);

 private:
  void loadStore();

  BackupBackend& backend_;
  AesGcmEncryptor* encryptor_;
  AesGcmEncryptor* previous_;
  ChunkResolver catalog_;
  bool loaded_ = false;
  // Why the store's side cannot prove a chunk absent; empty when it can.
  std::string doubt_;
};

// A point whose content the store lacks, as retention reports it.
struct LackingPoint {
  std::string manifestKey;
  std::int64_t missingChunks = 0;
};

// The run's warning for such points on the destination `label`: "The
// restore point <ms> on <label> no longer restores whole: <n> chunk(s) of
// its data are in no pack there. It is kept, not counted among the <N>
// points retention keeps." for each point; empty for none.
std::string lackingContentWarning(const std::vector<LackingPoint>& lacking, const std::string& label,
                                  std::int64_t retain);

}  // namespace corvane
