#include "services/rotation/pack_rekey.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <vector>

#include "common/errors.h"
#include "common/visible_text.h"
#include "pack/pack_reader.h"
#include "services/catalog/damaged_chunks.h"
#include "services/catalog/pack_key_tag.h"

namespace corvane {

namespace {

constexpr std::int64_t kPackHeaderSize = 16;
constexpr std::int64_t kIdxHeaderSize = 16;
constexpr std::int64_t kIdxRecordSize = 48;
constexpr std::int64_t kReadBlock = 8 * 1024 * 1024;

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::uint64_t readLe64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct BodyRange {
  std::int64_t offset;
  std::int64_t length;
  // The chunk ids (lower-case hex) of the index records that point at it.
  std::vector<std::string> ids;
};

// Every body a validated index points at, once, in pack order, with the ids
// of its records (PackIndex keeps one range per chunk id, but each record's
// body must move).
std::vector<BodyRange> bodyRanges(const Bytes& idx) {
  PackIndex::parse(idx);  // validates header, size and ranges
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::string>> byRange;
  for (std::int64_t at = kIdxHeaderSize; at + kIdxRecordSize <= static_cast<std::int64_t>(idx.size());
       at += kIdxRecordSize) {
    const auto offset = static_cast<std::int64_t>(readLe64(idx.data() + at + 32));
    const auto length = static_cast<std::int64_t>(readLe64(idx.data() + at + 40));
    byRange[{offset, length}].push_back(toHex(ByteSpan(idx.data() + at, 32)));
  }
  std::vector<BodyRange> ranges;
  ranges.reserve(byRange.size());
  for (auto& [range, ids] : byRange) ranges.push_back({range.first, range.second, std::move(ids)});
  return ranges;
}

// Reads a pack front to back through ranged reads of at most one block.
class PackReader {
 public:
  PackReader(BackupBackend& backend, std::string key, std::int64_t size)
      : backend_(backend), key_(std::move(key)), size_(size) {}

  // `length` bytes at absolute position `at`; positions only move forward.
  Bytes read(std::int64_t at, std::int64_t length) {
    if (length == 0) return {};
    if (at < blockStart_ || at + length > blockStart_ + static_cast<std::int64_t>(block_.size())) {
      const std::int64_t want = std::max(length, std::min(kReadBlock, size_ - at));
      std::optional<Bytes> got = backend_.getRange(key_, at, want);
      if (!got || static_cast<std::int64_t>(got->size()) != want) {
        throw StateError("Pack " + key_ + " is shorter than its index says");
      }
      block_ = std::move(*got);
      blockStart_ = at;
    }
    const auto from = block_.begin() + (at - blockStart_);
    return Bytes(from, from + length);
  }

 private:
  BackupBackend& backend_;
  std::string key_;
  std::int64_t size_;
  Bytes block_;
  std::int64_t blockStart_ = 0;
};

// The re-encrypted pack as a stream: header and gaps copied, every body
// re-encrypted under the target key (or kept when it already is).
class RekeyedPackSource : public ByteSource {
 public:
  using Rekey = std::function<Bytes(Bytes body, std::size_t index)>;

  RekeyedPackSource(PackReader& reader, std::vector<BodyRange> ranges, std::int64_t packSize, Rekey rekey)
      : reader_(reader), ranges_(std::move(ranges)), packSize_(packSize), rekey_(std::move(rekey)) {}

  std::uint64_t size() const override { return static_cast<std::uint64_t>(packSize_); }
  // A retried upload starts over; the bodies are read and re-encrypted again.
  bool rewind() override {
    next_ = 0;
    pos_ = 0;
    pending_.clear();
    pendingAt_ = 0;
    return true;
  }

  std::size_t read(std::uint8_t* out, std::size_t capacity) override {
    while (pending_.size() == pendingAt_) {
      if (!produceNext()) return 0;
    }
    const std::size_t n = std::min(capacity, pending_.size() - pendingAt_);
    std::memcpy(out, pending_.data() + pendingAt_, n);
    pendingAt_ += n;
    return n;
  }

 private:
  bool produceNext() {
    pending_.clear();
    pendingAt_ = 0;
    if (pos_ >= packSize_) return false;
    if (next_ < ranges_.size()) {
      const BodyRange& r = ranges_[next_];
      const std::int64_t start = kPackHeaderSize + r.offset;
      if (start < pos_) throw StateError("pack bodies overlap");
      if (start > pos_) {
        // The header, or bytes no record points at: copied unchanged.
        pending_ = reader_.read(pos_, std::min(start - pos_, kReadBlock));
      } else {
        Bytes rekeyed = rekey_(reader_.read(start, r.length), next_);
        if (static_cast<std::int64_t>(rekeyed.size()) != r.length) throw StateError("re-encrypted body changed length");
        pending_ = std::move(rekeyed);
        ++next_;
      }
    } else {
      pending_ = reader_.read(pos_, std::min(packSize_ - pos_, kReadBlock));
    }
    pos_ += static_cast<std::int64_t>(pending_.size());
    return true;
  }

  PackReader& reader_;
  std::vector<BodyRange> ranges_;
  std::int64_t packSize_;
  Rekey rekey_;
  std::size_t next_ = 0;
  std::int64_t pos_ = 0;
  Bytes pending_;
  std::size_t pendingAt_ = 0;
};

}  // namespace

std::string PackRekeyer::noIndexText(const std::string& packKey, const std::string& destination) {
  return "The pack " + packKey + " on " + destination +
         " has no index (it may be away for a while, or be left by a backup that was cut off), so its pieces "
         "cannot be moved to another key. The key rotation waits until its index is back or the pack is cleaned "
         "up; no key was forgotten.";
}

PackRekeyer::PackRekeyer(AesGcmEncryptor& target, AesGcmEncryptor& other)
    : target_(target), other_(other) {
  Bytes t = target.keyBytes();
  targetTag_ = PackKeyTag::forDataKey(t).text();
  secureZero(t);
  Bytes o = other.keyBytes();
  otherTag_ = PackKeyTag::forDataKey(o).text();
  secureZero(o);
}

std::string PackRekeyer::packsPrefixForManifest(const std::string& manifestStorageKey) {
  const std::string marker = "/manifests/";
  const auto at = manifestStorageKey.rfind(marker);
  if (at == std::string::npos) return "";
  return manifestStorageKey.substr(0, at) + "/packs/";
}

PackRekeyResult PackRekeyer::rekeyPacks(BackupBackend& backend, const std::string& packsPrefix) {
  PackRekeyResult result;
  // A listing that failed must not pass for "no packs": the packs missed
  // would be lost with the old key.
  KeyListing listing = backend.listChecked(packsPrefix);
  if (!listing.complete) {
    if (listing.error) std::rethrow_exception(listing.error);
    throw StateError("Listing " + packsPrefix + " failed: " + listing.detail);
  }
  std::set<std::string> keys(listing.keys.begin(), listing.keys.end());
  for (const std::string& key : keys) {
    if (!endsWith(key, ".pack")) continue;
    ++result.packsListed;
    const std::string stem = key.substr(0, key.size() - 5);
    // A marker of the target key is trusted only once the pack's first
    // piece that opens at all opens under that key: a rotation stopped
    // between storing a pack and moving its marker leaves the marker naming
    // the key the pieces left.
    if (keys.count(stem + ".key-plain") != 0 ||
        (keys.count(stem + ".key-" + targetTag_) != 0 && !firstOpeningUnderOther(backend, key))) {
      ++result.packsAlreadyDone;
      continue;
    }
    const bool marked = keys.count(stem + ".key-" + targetTag_) != 0 || keys.count(stem + ".key-" + otherTag_) != 0;
    switch (rekeyPack(backend, key, marked, result)) {
      case Outcome::rewritten: ++result.packsRewritten; break;
      case Outcome::alreadyDone: ++result.packsAlreadyDone; break;
      case Outcome::leftAlone: ++result.packsLeftAlone; continue;  // keeps the markers it has
    }
    if (!backend.put(stem + ".key-" + targetTag_, ByteSpan())) {
      throw StateError("Failed to write key marker of " + key + " to " + backend.name());
    }
    // Other markers of this pack now name a key its bodies are not under.
    for (auto it = keys.lower_bound(stem + ".key-"); it != keys.end() && it->rfind(stem + ".key-", 0) == 0; ++it) {
      if (*it != stem + ".key-" + targetTag_) backend.remove(*it);
    }
  }
  return result;
}

PackRekeyer::Under PackRekeyer::underWhich(ByteSpan body, Bytes* plainUnderOther) {
  try {
    Bytes plain = target_.decrypt(body);
    secureZero(plain);
    return Under::target;
  } catch (const std::exception&) {
  }
  try {
    Bytes plain = other_.decrypt(body);
    if (plainUnderOther) {
      *plainUnderOther = std::move(plain);
    } else {
      secureZero(plain);
    }
    return Under::other;
  } catch (const std::exception&) {
  }
  return Under::neither;
}

std::optional<std::pair<std::size_t, PackRekeyer::Under>> PackRekeyer::firstOpening(BackupBackend& backend,
                                                                                      const std::string& packKey,
                                                                                      bool marked) {
  std::optional<Bytes> idx = backend.get(packKey.substr(0, packKey.size() - 5) + ".idx");
  // Without its index a marker cannot be proven either.
  if (!idx) throw StateError(noIndexText(packKey, backend.name()));
  const std::vector<BodyRange> ranges = bodyRanges(*idx);
  // Pieces one at a time until one opens: the first in an intact pack. A
  // pack marked with neither key (written before markers existed, most
  // likely in the clear) is given up after a few pieces, so that each pass
  // does not read such a pack whole.
  constexpr std::size_t kUnmarkedPieces = 16;
  const std::size_t tried = marked ? ranges.size() : std::min(ranges.size(), kUnmarkedPieces);
  for (std::size_t i = 0; i < tried; ++i) {
    std::optional<Bytes> piece = backend.getRange(packKey, kPackHeaderSize + ranges[i].offset, ranges[i].length);
    if (!piece || static_cast<std::int64_t>(piece->size()) != ranges[i].length) return std::nullopt;
    const Under under = underWhich(*piece);
    if (under != Under::neither) return std::make_pair(i, under);
    std::cerr << "DekRotationService: pack " << oneLineText(packKey) << ": piece " << i << " opens under neither key; judging the "
              << "pack by its next piece\n";
  }
  return std::nullopt;
}

bool PackRekeyer::firstOpeningUnderOther(BackupBackend& backend, const std::string& packKey) {
  const auto first = firstOpening(backend, packKey, true);
  if (!first || first->second != Under::other) return false;
  std::cerr << "DekRotationService: pack " << oneLineText(packKey)
            << " is marked with the target key but its pieces are under the other key (a rotation stopped before "
               "its marker moved); it is re-encrypted\n";
  return true;
}

namespace {

// The stored piece again, by a read of its own; none when the pack no
// longer gives all of it.
std::optional<Bytes> readPieceAgain(BackupBackend& backend, const std::string& packKey, const BodyRange& range) {
  std::optional<Bytes> fresh = backend.getRange(packKey, kPackHeaderSize + range.offset, range.length);
  if (!fresh || static_cast<std::int64_t>(fresh->size()) != range.length) return std::nullopt;
  return fresh;
}

}  // namespace

void PackRekeyer::recordDamaged(BackupBackend& backend, const std::string& packKey,
                                const std::set<std::string>& ids, PackRekeyResult& result) {
  for (const std::string& id : ids) {
    // A damaged piece left unrecorded would be taken in by the next backup
    // under the key the pack is marked with, and new restore points would
    // name content that no longer opens: without the record, halt.
    if (!backend.put(damagedChunkKey(packKey, id), ByteSpan())) {
      throw StateError("Pack " + packKey + ": piece " + id +
                       " opens under neither key and could not be recorded as damaged on " + backend.name());
    }
    std::cerr << "DekRotationService: pack " << oneLineText(packKey) << ": piece " << id
              << " opens under neither key on two reads; recorded as damaged (the set's next backup stores its "
                 "content again while the source holds it)\n";
    ++result.piecesRecordedDamaged;
  }
}

PackRekeyer::Outcome PackRekeyer::rekeyPack(BackupBackend& backend, const std::string& packKey, bool marked,
                                            PackRekeyResult& result) {
  const std::string idxKey = packKey.substr(0, packKey.size() - 5) + ".idx";
  std::optional<Bytes> idx = backend.get(idxKey);
  if (!idx) {
    // Which key its pieces are under, and where each lies, only the index
    // tells; and an index away for a while (a sync that lags, a folder being
    // put back) comes back pointing at those pieces. Left under a key the
    // rotation then forgot, they would never open again: the walk halts
    // with both keys kept, as it does for a damaged index.
    throw StateError(noIndexText(packKey, backend.name()));
  }
  std::vector<BodyRange> ranges = bodyRanges(*idx);
  std::int64_t packSize = kPackHeaderSize;
  for (const auto& r : ranges) packSize = std::max(packSize, kPackHeaderSize + r.offset + r.length);
  // A pack longer than its index says would lose its tail in the copy.
  if (backend.getRange(packKey, packSize, 1)) throw StateError("Pack " + packKey + " is longer than its index says");
  if (ranges.empty()) return Outcome::alreadyDone;

  // Which key the pack is under, judged by its pieces: a pack is written by
  // one run under one key and replaced whole by a rotation, so its first
  // piece that opens at all tells; a damaged piece (a flipped byte, a bad
  // sector) tells nothing and is passed over.
  const auto first = firstOpening(backend, packKey, marked);
  // Pieces that open under neither key on two reads of their own: damaged.
  std::set<std::string> damaged;
  // The key `body` is under; a piece under neither is read again on its own
  // (one read proves nothing) and, failing again, noted as damaged. `body`
  // becomes the fresh read's bytes; `plain` gets the plaintext of a piece
  // under the other key.
  auto judge = [&](Bytes& body, std::size_t index, Bytes* plain) {
    Under under = underWhich(body, plain);
    if (under != Under::neither) return under;
    if (std::optional<Bytes> fresh = readPieceAgain(backend, packKey, ranges[index])) {
      under = underWhich(*fresh, plain);
      body = std::move(*fresh);
    }
    if (under == Under::neither) damaged.insert(ranges[index].ids.begin(), ranges[index].ids.end());
    return under;
  };
  if (!first) {
    if (!marked) {
      std::cerr << "DekRotationService: pack " << oneLineText(packKey)
                << " is not under either key (unencrypted, or another key); left as it is\n";
      return Outcome::leftAlone;
    }
    // Marked with a key of this rotation, yet no piece opened: each is read
    // a second time, and those that fail again are damaged. Nothing moves.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      std::optional<Bytes> piece = readPieceAgain(backend, packKey, ranges[i]);
      if (!piece) throw StateError("Pack " + packKey + " is shorter than its index says");
      if (underWhich(*piece) != Under::neither) {
        // The destination gave back other bytes this time: judged again on
        // the next pass, and nothing is forgotten meanwhile.
        throw StateError("Pack " + packKey + ": a piece that opened under neither key on one read opened on another; "
                         "the destination gave back damaged bytes");
      }
      damaged.insert(ranges[i].ids.begin(), ranges[i].ids.end());
    }
    recordDamaged(backend, packKey, damaged, result);
    return Outcome::alreadyDone;
  }

  PackReader reader(backend, packKey, packSize);
  RekeyedPackSource source(reader, ranges, packSize, [&](Bytes body, std::size_t index) {
    Bytes plain;
    if (judge(body, index, &plain) != Under::other) return body;  // under the target already, or damaged as stored
    Bytes rekeyed = target_.encrypt(plain);
    secureZero(plain);
    ++result.bodiesRekeyed;
    return rekeyed;
  });
  if (first->second == Under::target) {
    // Most likely nothing to move; every piece is judged before anything
    // is written.
    PackReader check(backend, packKey, packSize);
    bool anyUnderOther = false;
    RekeyedPackSource dryRun(check, ranges, packSize, [&](Bytes body, std::size_t index) {
      if (judge(body, index, nullptr) == Under::other) anyUnderOther = true;
      return body;
    });
    std::vector<std::uint8_t> sink(1 << 20);
    while (dryRun.read(sink.data(), sink.size()) > 0) {
    }
    if (!anyUnderOther) {
      recordDamaged(backend, packKey, damaged, result);
      return Outcome::alreadyDone;
    }
    damaged.clear();
  }
  if (!backend.putStream(packKey, source)) {
    throw StateError("Failed to write re-encrypted pack " + packKey + " to " + backend.name());
  }
  recordDamaged(backend, packKey, damaged, result);
  return Outcome::rewritten;
}

}  // namespace corvane
