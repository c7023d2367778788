#include "services/catalog/chunk_table.h"

#include <algorithm>

namespace corvane {

static_assert(sizeof(ChunkRecord) == 56, "a catalog entry should stay at 56 bytes");

namespace {

int hexDigit(char c, bool lowerCaseOnly) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lowerCaseOnly && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void ChunkTable::add(const Sha256Digest& id, std::uint32_t pack, std::uint32_t record, const ChunkLocation& location) {
  prefixStarts_.clear();  // found again by a full search until sealed anew
  records_.push_back(ChunkRecord{id, pack, record, location.offset, location.length});
}

void ChunkTable::reserveMore(std::size_t more) {
  const std::size_t needed = records_.size() + more;
  if (needed > records_.capacity()) records_.reserve(std::max(needed, records_.capacity() * 2));
}

std::vector<std::uint32_t> ChunkTable::seal(std::size_t packCount, bool keepAlternatives) {
  // (id, pack ascending, record descending) is a total order, so an in-place
  // sort is deterministic and needs no buffer beside the table.
  std::sort(records_.begin(), records_.end(), [](const ChunkRecord& a, const ChunkRecord& b) {
    if (a.id != b.id) return a.id < b.id;
    if (a.pack != b.pack) return a.pack < b.pack;
    return a.record > b.record;
  });
  std::vector<std::uint32_t> distinct(packCount, 0);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const bool newPair = i == 0 || records_[i].id != records_[i - 1].id || records_[i].pack != records_[i - 1].pack;
    if (newPair && records_[i].pack < packCount) ++distinct[records_[i].pack];
  }
  auto end = keepAlternatives ? std::unique(records_.begin(), records_.end(),
                                            [](const ChunkRecord& a, const ChunkRecord& b) {
                                              return a.id == b.id && a.pack == b.pack;
                                            })
                              : std::unique(records_.begin(), records_.end(),
                                            [](const ChunkRecord& a, const ChunkRecord& b) { return a.id == b.id; });
  records_.erase(end, records_.end());
  distinct_ = 0;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (i == 0 || records_[i].id != records_[i - 1].id) ++distinct_;
  }
  sealed_ = true;
  // Shrinking copies the table; only worth it when much of it is spare.
  if (records_.capacity() > records_.size() + records_.size() / 4) records_.shrink_to_fit();
  // Where each two-byte prefix of the ids begins: a lookup then searches the
  // few records of its prefix instead of the whole table (ids are hashes,
  // spread evenly; a backup looks up every file of the tree).
  if (records_.size() >= kPrefixedFrom) {
    prefixStarts_.assign(kPrefixes + 1, 0);
    std::size_t at = 0;
    for (std::size_t prefix = 0; prefix < kPrefixes; ++prefix) {
      prefixStarts_[prefix] = static_cast<std::uint32_t>(at);
      while (at < records_.size() && prefixOf(records_[at].id) == prefix) ++at;
    }
    prefixStarts_[kPrefixes] = static_cast<std::uint32_t>(records_.size());
  } else {
    prefixStarts_.clear();
  }
  return distinct;
}

const ChunkRecord* ChunkTable::find(const Sha256Digest& id) const {
  auto from = records_.begin();
  auto to = records_.end();
  if (!prefixStarts_.empty()) {
    const std::size_t prefix = prefixOf(id);
    from = records_.begin() + prefixStarts_[prefix];
    to = records_.begin() + prefixStarts_[prefix + 1];
  }
  auto it = std::lower_bound(from, to, id,
                             [](const ChunkRecord& record, const Sha256Digest& key) { return record.id < key; });
  if (it == to || it->id != id) return nullptr;
  return &*it;
}

std::vector<const ChunkRecord*> ChunkTable::findAll(const Sha256Digest& id) const {
  std::vector<const ChunkRecord*> all;
  for (const ChunkRecord* record = find(id); record != nullptr && record != records_.data() + records_.size() &&
                                             record->id == id;
       ++record) {
    all.push_back(record);
  }
  return all;
}

std::optional<Sha256Digest> parseChunkId(std::string_view hex, bool lowerCaseOnly) {
  Sha256Digest out{};
  if (hex.size() != out.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexDigit(hex[2 * i], lowerCaseOnly);
    const int lo = hexDigit(hex[2 * i + 1], lowerCaseOnly);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace corvane
