#pragma once
// ManifestRefsCache: the chunk ids each stored manifest of one set on one
// destination references (manifest_chunk_refs.h), kept in a file on this
// machine so that a chunk cleanup does not fetch, decrypt and parse every
// kept manifest on every run.
//
// An entry holds one manifest key, the version of the stored object it was
// read from (BackupBackend::objectVersion, or the SHA-256 of its bytes when
// the destination gives no version), for a body-encrypted manifest a check
// value of the data key that opened it (manifestKeyCheck: a one-way digest,
// never the key), and its references. It is trusted only while the stored object still has that
// version: a manifest that was replaced has another version and is read
// again; one that is gone is dropped by retainOnly(). Only references that
// are chunk ids (64 hexadecimal digits) are kept: no pack index can list
// anything else, so a cleanup marks exactly the packs it marked from the
// manifests themselves.
//
// The file is this machine's own: a missing, damaged or foreign file is an
// empty cache (a checksum guards it), never an error, and it is written
// atomically. Manifests of consecutive runs usually reference the same
// chunks: equal lists are kept (and stored) once, and the ids themselves
// once in a shared table, so the cost of an entry is a few bytes per chunk
// it adds; a list that differs a little from another is kept as that
// difference. The table is stored in ascending order: loading it builds no
// index of the ids, and the marked ids come out sorted.
//
// An entry may also hold a proof: what a read of the whole manifest at the
// entry's version found, once it was parsed to its end (and, encrypted,
// opened with its tag checked), as a short text its reader gives
// (point_reading.h). Retention counts a point it keeps as readable from it
// instead of reading the manifest again; like the references, it is trusted
// only at the same version and under the same key check.
//
// Threads: not thread-safe; one owner at a time. Two processes that write
// the same file lose each other's entries at worst (the manifest is then
// read again).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "hashing/content_hasher.h"

namespace corvane {

class ManifestRefsCache {
 public:
  // The cache file for one set on one destination (BackupBackend::identity)
  // under `folder`.
  static std::filesystem::path fileFor(const std::filesystem::path& folder, const std::string& destination,
                                       const std::string& userId, const std::string& setId);
  // The default folder of cache files: <app-support>/Corvane/cache/manifest-refs.
  static std::filesystem::path defaultFolder();

  // Reads `file`; a missing or damaged file gives an empty cache. `damaged`,
  // when given, tells whether a file was there but unusable.
  static ManifestRefsCache load(const std::filesystem::path& file, bool* damaged = nullptr);
  // Writes the cache atomically (creating its folder); raises FileSystemError.
  void save(const std::filesystem::path& file) const;

  struct Hit {
    std::string keyCheck;  // empty: the body was not encrypted
    std::uint32_t list = 0;
    std::string proof;     // empty: no whole read recorded at this version
  };
  // When `key` is cached at `version`: the check value of the key that
  // opened it, and its references (for mark()).
  std::optional<Hit> find(const std::string& key, const std::string& version) const;
  // The same, adding its ids to `into`.
  std::optional<Hit> find(const std::string& key, const std::string& version,
                          std::vector<Sha256Digest>& into) const;
  // Records (or replaces) the references of `key` at `version`; `keyCheck`
  // empty for a plaintext body. `proof`: what a whole read of it found (see
  // above); none given keeps the proof of an entry at the same version and
  // key check.
  Hit put(const std::string& key, const std::string& version, const std::string& keyCheck,
          std::vector<Sha256Digest> ids, std::string proof = {});
  // Adds the proof of a whole read to the entry of `key` at `version` under
  // `keyCheck`; false, and nothing recorded, when there is no such entry
  // (its references unknown, or recorded from other bytes or another key).
  bool prove(const std::string& key, const std::string& version, const std::string& keyCheck, std::string proof);

  // The union of the references of several entries: each distinct list of
  // references is walked once, whatever the number of manifests sharing it,
  // and a list kept as a difference from another costs its difference only.
  struct Marks {
    std::vector<bool> lists;
  };
  void mark(const Hit& hit, Marks& marks) const;
  // The marked chunk ids, sorted.
  std::vector<Sha256Digest> markedIds(const Marks& marks) const;
  // Drops the entries whose key is not in `keys`.
  void retainOnly(const std::unordered_set<std::string>& keys);

  std::size_t size() const { return entries_.size(); }
  // True once put() or retainOnly() changed what load() read.
  bool changed() const { return changed_; }

 private:
  struct Entry {
    std::string version;
    std::string keyCheck;
    std::uint32_t list = 0;  // in lists_
    std::string proof;
  };
  static constexpr std::uint32_t kWhole = UINT32_MAX;
  // A list of references: its sorted id numbers (`base` kWhole, the numbers
  // in `added`), or the whole list `base` with the sorted `removed` taken
  // out and the sorted `added` put in. A manifest usually differs from the
  // one before it by a few chunks, so kept restore points cost their
  // differences, not their length.
  struct List {
    std::uint32_t base = kWhole;
    std::vector<std::uint32_t> added;
    std::vector<std::uint32_t> removed;
  };
  std::vector<std::uint32_t> numbersOf(std::uint32_t list) const;
  struct DigestHash {
    std::size_t operator()(const Sha256Digest& d) const;
  };

  // The number of an id not in the table's sorted part (added when new).
  std::uint32_t unsortedIdOf(const Sha256Digest& digest);
  std::uint32_t internList(std::vector<std::uint32_t> ids);

  std::vector<Sha256Digest> table_;  // id number -> chunk id
  // The first sorted_ ids of table_ are in ascending order (a saved file
  // always is) and found by a forward walk over a list's sorted ids; the
  // ids put after them are found through numbers_. So a load builds no map,
  // and the marked ids of a loaded cache come out sorted without sorting them.
  std::size_t sorted_ = 0;
  std::unordered_map<Sha256Digest, std::uint32_t, DigestHash> numbers_;
  std::vector<List> lists_;
  std::map<std::string, Entry> entries_;
  bool changed_ = false;
};

// The check value recorded for a manifest opened with `dataKey`: 16 bytes of
// a SHA-256 over a fixed label and the key, in hex.
std::string manifestKeyCheck(ByteSpan dataKey);

// The chunk id of a reference text: 64 hexadecimal digits of either case;
// anything else is no chunk id.
std::optional<Sha256Digest> chunkIdDigest(const std::string& text);

}  // namespace corvane
