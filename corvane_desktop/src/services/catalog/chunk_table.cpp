#include "services/catalog/chunk_table.h"

#include <algorithm>

namespace corvane {

namespace {

bool idLess(const ChunkRecord& a, const ChunkRecord& b) { return a.id < b.id; }

int hexDigit(char c, bool lowerCaseOnly) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lowerCaseOnly && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void ChunkTable::add(const Sha256Digest& id, std::uint32_t pack, const ChunkLocation& location) {
  records_.push_back(ChunkRecord{id, pack, location.offset, location.length});
  sealed_ = false;
}

void ChunkTable::seal() {
  if (sealed_) return;
  // A stable sort keeps records of one id in the order added, so unique()
  // keeps the one that was added first.
  std::stable_sort(records_.begin(), records_.end(), idLess);
  auto end = std::unique(records_.begin(), records_.end(),
                         [](const ChunkRecord& a, const ChunkRecord& b) { return a.id == b.id; });
  records_.erase(end, records_.end());
  records_.shrink_to_fit();
  sealed_ = true;
}

const ChunkRecord* ChunkTable::find(const Sha256Digest& id) const {
  ChunkRecord probe;
  probe.id = id;
  auto it = std::lower_bound(records_.begin(), records_.end(), probe, idLess);
  if (it == records_.end() || it->id != id) return nullptr;
  return &*it;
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
