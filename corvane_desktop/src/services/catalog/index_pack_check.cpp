#include "services/catalog/index_pack_check.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "pack/pack_format.h"

namespace corvane {

namespace {

// The largest body a check looks for: it bounds the memory the walk holds.
constexpr std::int64_t kLargestBodySought = 256LL << 20;
// What sealing adds to a body: the IV before the ciphertext, the tag after.
constexpr std::int64_t kSealOverhead = 28;

struct StoredRecord {
  Sha256Digest id;
  std::int64_t offset;
  std::int64_t length;
};

// The stored records as they lie, without the parse's checks: a damaged
// index is read for what it still names.
std::vector<StoredRecord> recordsAsStored(ByteSpan idx) {
  std::vector<StoredRecord> records;
  for (std::size_t at = kIdxHeaderSize; at + kIdxRecordSize <= idx.size(); at += kIdxRecordSize) {
    StoredRecord r{};
    std::memcpy(r.id.data(), idx.data() + at, r.id.size());
    r.offset = static_cast<std::int64_t>(readUint64Le(idx.data() + at + 32) & 0x7fffffffffffffffULL);
    r.length = static_cast<std::int64_t>(readUint64Le(idx.data() + at + 40) & 0x7fffffffffffffffULL);
    records.push_back(r);
  }
  return records;
}

// The hints widened by what the stored index names (see the header).
PackRebuildHints widened(PackRebuildHints hints, const std::vector<StoredRecord>& records, std::int64_t packSize) {
  auto ids = std::make_shared<std::set<Sha256Digest>>();
  std::set<std::int64_t> lengths(hints.knownLengths.begin(), hints.knownLengths.end());
  const auto addLength = [&lengths](std::int64_t length) {
    if (length > 0 && length <= kLargestBodySought) lengths.insert(length);
  };
  const std::int64_t bodyBytes = packSize - static_cast<std::int64_t>(kPackHeaderSize);
  for (const StoredRecord& r : records) {
    ids->insert(r.id);
    for (const std::int64_t length : {r.length, bodyBytes - r.offset}) {
      addLength(length);
      addLength(length - kSealOverhead);
    }
  }
  std::function<bool(const Sha256Digest&)> named = hints.referenced;
  hints.referenced = [ids, named](const Sha256Digest& id) { return ids->count(id) != 0 || (named && named(id)); };
  hints.knownLengths.assign(lengths.begin(), lengths.end());
  const std::int64_t longest = lengths.empty() ? 0 : *lengths.rbegin() + kSealOverhead;
  hints.maxBodySize = std::clamp<std::int64_t>(std::max(hints.maxBodySize, longest), 64, kLargestBodySought);
  return hints;
}

}  // namespace

RebuiltPackIndex walkPackForIndex(BackupBackend& backend, const std::string& packKey, const PackRebuildHints& hints) {
  const std::optional<std::int64_t> size = backend.objectSize(packKey);
  std::int64_t packSize = size.value_or(-1);
  std::optional<Bytes> whole;
  if (packSize < 0) {
    // A destination that cannot tell sizes cheaply: the pack whole.
    whole = backend.get(packKey);
    if (!whole) throw PackMissing("its pack " + packKey + " is missing");
    packSize = static_cast<std::int64_t>(whole->size());
  }
  const PackRangeReader read = [&](std::int64_t offset, std::int64_t length) {
    if (whole) return Bytes(whole->begin() + offset, whole->begin() + offset + length);
    std::optional<Bytes> bytes = backend.getRange(packKey, offset, length);
    if (!bytes) throw StateError("pack " + packKey + " ended early");
    return std::move(*bytes);
  };
  return rebuildPackIndex(packSize, read, hints);
}

IndexPackCheck checkIndexAgainstPack(BackupBackend& backend, const std::string& packKey, ByteSpan storedIdx,
                                     PackRebuildHints hints) {
  IndexPackCheck out;
  const std::vector<StoredRecord> records = recordsAsStored(storedIdx);
  try {
    std::optional<std::int64_t> packSize = backend.objectSize(packKey);
    if (!packSize) {
      // Lengths cut at the pack's end need its size: the walk reads it whole then.
      if (std::optional<Bytes> bytes = backend.get(packKey)) packSize = static_cast<std::int64_t>(bytes->size());
    }
    if (!packSize) {
      out.detail = "its pack is missing";
      return out;
    }
    const PackRebuildHints wide = widened(std::move(hints), records, *packSize);
    // A walk that stops early may stem from a read damaged on the way: a
    // second walk reads the pack afresh.
    for (int walk = 0; walk < 2; ++walk) {
      out.proven = walkPackForIndex(backend, packKey, wide);
      if (out.proven.complete()) break;
    }
  } catch (const std::exception& e) {
    out.detail = std::string("the pack could not be walked: ") + e.what();
    return out;
  }
  if (!out.proven.complete() || out.proven.chunks == 0) {
    out.detail = "the pack's bodies could not all be placed (" + std::to_string(out.proven.chunks) + " placed, " +
                 std::to_string(out.proven.unplacedBytes) + " bytes left)";
    return out;
  }
  // The records decide; the header's reserved bytes and version do not.
  const bool same = out.proven.idx.size() == storedIdx.size() &&
                    std::equal(out.proven.idx.begin() + kIdxHeaderSize, out.proven.idx.end(),
                               storedIdx.begin() + kIdxHeaderSize);
  out.verdict = same ? IndexVerdict::holds : IndexVerdict::damaged;
  out.detail = same ? "every body of the pack is where the index says"
                    : "the pack's " + std::to_string(out.proven.chunks) + " bodies, each proven by its id, give another index";
  return out;
}

}  // namespace corvane
