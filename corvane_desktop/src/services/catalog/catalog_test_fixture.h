#pragma once
// Test support for the catalog tests: a folder destination wrapped so that a
// test can fix the listing order, make reads fail on cue, and count calls;
// and a helper that stores a pack with its index the way a runner does.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "pack/pack_writer.h"
#include "services/catalog/chunk_resolver.h"
#include "services/storage/local_backend.h"

namespace corvane::testing {

class ScriptedBackend : public BackupBackend {
 public:
  explicit ScriptedBackend(const std::filesystem::path& root) : real_(root, "Folder") {}

  std::string name() const override { return real_.name(); }
  KeyListing listChecked(const std::string& prefix) override {
    ++lists;
    if (failListing) return {false, {}, "listing refused", nullptr};
    KeyListing listing = real_.listChecked(prefix);
    // Sorted, or reversed when asked, so tests do not depend on directory order.
    std::sort(listing.keys.begin(), listing.keys.end());
    if (reverseListing) std::reverse(listing.keys.begin(), listing.keys.end());
    return listing;
  }
  ObjectRead read(const std::string& key) override {
    ++reads;
    if (failingKeys.count(key)) return ObjectRead::failed("scripted read failure");
    return real_.read(key);
  }
  ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length) override {
    ++rangeReads;
    if (failingKeys.count(key)) return ObjectRead::failed("scripted read failure");
    return real_.readRange(key, offset, length);
  }
  bool put(const std::string& key, ByteSpan bytes) override { return real_.put(key, bytes); }
  bool putStream(const std::string& key, ByteSource& source) override { return real_.putStream(key, source); }
  bool remove(const std::string& key) override { return real_.remove(key); }

  LocalBackend& real() { return real_; }

  std::set<std::string> failingKeys;
  bool failListing = false;
  bool reverseListing = false;
  std::atomic<int> lists{0};
  std::atomic<int> reads{0};
  std::atomic<int> rangeReads{0};

 private:
  LocalBackend real_;
};

inline Bytes bodyOf(const std::string& text) { return toBytes(text); }

// Stores the bodies as pack `packId` with its index; returns the chunk ids
// (SHA-256 of each body, as stored bodies here are their own plaintext).
inline std::vector<std::string> storePack(BackupBackend& backend, const ChunkResolver& keys, std::int64_t packId,
                                          const std::vector<std::string>& bodies) {
  PackWriter writer;
  std::vector<std::string> ids;
  for (const std::string& text : bodies) {
    Bytes body = bodyOf(text);
    Sha256Digest hash = sha256(body);
    ids.push_back(toHex(hash));
    writer.appendChunk(std::move(body), hash);
  }
  Bytes idx = writer.buildIdxBytes();
  PackStream stream = writer.streamPack();
  Bytes pack;
  while (auto piece = stream.nextBlock()) pack.insert(pack.end(), piece->begin(), piece->end());
  if (!backend.put(keys.packKeyFor(packId), pack) || !backend.put(keys.idxKeyFor(packId), idx)) {
    throw StateError("test could not store pack");
  }
  return ids;
}

inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace corvane::testing
