#include "services/rotation/pack_rekey.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <set>
#include <vector>

#include "common/errors.h"
#include "common/visible_text.h"
#include "pack/pack_reader.h"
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
};

// Every record of a validated index, duplicates included (PackIndex keeps
// one range per chunk id, but each record's body must move).
std::vector<BodyRange> bodyRanges(const Bytes& idx) {
  PackIndex::parse(idx);  // validates header, size and ranges
  std::vector<BodyRange> ranges;
  for (std::int64_t at = kIdxHeaderSize; at + kIdxRecordSize <= static_cast<std::int64_t>(idx.size());
       at += kIdxRecordSize) {
    const auto offset = static_cast<std::int64_t>(readLe64(idx.data() + at + 32));
    const auto length = static_cast<std::int64_t>(readLe64(idx.data() + at + 40));
    ranges.push_back({offset, length});
  }
  std::sort(ranges.begin(), ranges.end(), [](const BodyRange& a, const BodyRange& b) { return a.offset < b.offset; });
  ranges.erase(std::unique(ranges.begin(), ranges.end(),
                           [](const BodyRange& a, const BodyRange& b) {
                             return a.offset == b.offset && a.length == b.length;
                           }),
               ranges.end());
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

PackRekeyer::PackRekeyer(AesGcmEncryptor& target, AesGcmEncryptor& other)
    : target_(target), other_(other) {
  Bytes t = target.keyBytes();
  targetTag_ = PackKeyTag::forDataKey(t).text();
  secureZero(t);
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
    // A marker of the target key is trusted only once the pack's first body
    // opens under that key: a rotation stopped between storing a pack and
    // moving its marker leaves the marker naming the key the bodies left.
    if (keys.count(stem + ".key-plain") != 0 ||
        (keys.count(stem + ".key-" + targetTag_) != 0 && !firstBodyUnderOther(backend, key))) {
      ++result.packsAlreadyDone;
      continue;
    }
    switch (rekeyPack(backend, key, result)) {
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

bool PackRekeyer::firstBodyUnderOther(BackupBackend& backend, const std::string& packKey) {
  std::optional<Bytes> idx = backend.get(packKey.substr(0, packKey.size() - 5) + ".idx");
  if (!idx) return false;
  std::vector<BodyRange> ranges = bodyRanges(*idx);
  if (ranges.empty()) return false;
  std::optional<Bytes> first = backend.getRange(packKey, kPackHeaderSize + ranges.front().offset, ranges.front().length);
  if (!first || static_cast<std::int64_t>(first->size()) != ranges.front().length) return false;
  try {
    Bytes plain = target_.decrypt(*first);
    secureZero(plain);
    return false;
  } catch (const std::exception&) {
  }
  try {
    Bytes plain = other_.decrypt(*first);
    secureZero(plain);
  } catch (const std::exception&) {
    return false;
  }
  std::cerr << "DekRotationService: pack " << oneLineText(packKey)
            << " is marked with the target key but its bodies are under the other key (a rotation stopped before "
               "its marker moved); it is re-encrypted\n";
  return true;
}

PackRekeyer::Outcome PackRekeyer::rekeyPack(BackupBackend& backend, const std::string& packKey,
                                            PackRekeyResult& result) {
  const std::string idxKey = packKey.substr(0, packKey.size() - 5) + ".idx";
  std::optional<Bytes> idx = backend.get(idxKey);
  if (!idx) {
    // No reader can find a pack without its index (collection deletes it).
    std::cerr << "DekRotationService: pack " << oneLineText(packKey) << " has no index; left as it is\n";
    return Outcome::leftAlone;
  }
  std::vector<BodyRange> ranges = bodyRanges(*idx);
  std::int64_t packSize = kPackHeaderSize;
  for (const auto& r : ranges) packSize = std::max(packSize, kPackHeaderSize + r.offset + r.length);
  // A pack longer than its index says would lose its tail in the copy.
  if (backend.getRange(packKey, packSize, 1)) throw StateError("Pack " + packKey + " is longer than its index says");
  if (ranges.empty()) return Outcome::alreadyDone;

  PackReader reader(backend, packKey, packSize);
  // Which key the bodies are under, judged on the first one: a pack is
  // written by one run under one key, and replaced whole by a rotation.
  bool anyRekeyed = false;
  bool firstUnderTarget = false;
  {
    PackReader probe(backend, packKey, packSize);
    Bytes first = probe.read(kPackHeaderSize + ranges.front().offset, ranges.front().length);
    try {
      Bytes plain = target_.decrypt(first);
      secureZero(plain);
      firstUnderTarget = true;
    } catch (const std::exception&) {
      try {
        Bytes plain = other_.decrypt(first);
        secureZero(plain);
      } catch (const std::exception& e) {
        std::cerr << "DekRotationService: pack " << oneLineText(packKey)
                  << " is not under either key (unencrypted, or another key); left as it is: " << e.what() << "\n";
        return Outcome::leftAlone;
      }
    }
  }
  if (firstUnderTarget && ranges.size() == 1) return Outcome::alreadyDone;

  RekeyedPackSource source(reader, ranges, packSize, [&](Bytes body, std::size_t index) {
    try {
      Bytes plain = target_.decrypt(body);
      secureZero(plain);
      return body;
    } catch (const std::exception&) {
    }
    Bytes plain;
    try {
      plain = other_.decrypt(body);
    } catch (const std::exception& e) {
      throw StateError("Pack " + packKey + ": body " + std::to_string(index) + " decrypts under neither key: " +
                       e.what());
    }
    Bytes rekeyed = target_.encrypt(plain);
    secureZero(plain);
    anyRekeyed = true;
    ++result.bodiesRekeyed;
    return rekeyed;
  });
  if (firstUnderTarget) {
    // Most likely nothing to do; check every body before writing anything.
    PackReader check(backend, packKey, packSize);
    RekeyedPackSource dryRun(check, ranges, packSize, [&](Bytes body, std::size_t index) {
      Bytes plain;
      try {
        plain = target_.decrypt(body);
      } catch (const std::exception&) {
        anyRekeyed = true;
        (void)index;
      }
      secureZero(plain);
      return body;
    });
    std::vector<std::uint8_t> sink(1 << 20);
    while (dryRun.read(sink.data(), sink.size()) > 0) {
    }
    if (!anyRekeyed) return Outcome::alreadyDone;
  }
  if (!backend.putStream(packKey, source)) {
    throw StateError("Failed to write re-encrypted pack " + packKey + " to " + backend.name());
  }
  return Outcome::rewritten;
}

}  // namespace corvane
