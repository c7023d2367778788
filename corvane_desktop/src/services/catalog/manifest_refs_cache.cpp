#include "services/catalog/manifest_refs_cache.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <numeric>

#include "common/errors.h"
#include "platform/atomic_file.h"
#include "platform/owner_only.h"
#include "platform/paths.h"

namespace corvane {

namespace {

// The first place in [from, end) of the sorted `table` not below `digest`,
// found by steps that double from `from` and a search in the last one:
// cheap when the place is near, as it is for ids looked up in ascending order.
std::size_t gallopTo(const std::vector<Sha256Digest>& table, std::size_t from, std::size_t end,
                     const Sha256Digest& digest) {
  std::size_t step = 1;
  std::size_t low = from;
  while (end - low > step && table[low + step] < digest) {
    low += step;
    step *= 2;
  }
  const auto first = table.begin() + static_cast<std::ptrdiff_t>(low);
  const auto last = table.begin() + static_cast<std::ptrdiff_t>(std::min(low + step + 1, end));
  return static_cast<std::size_t>(std::lower_bound(first, last, digest) - table.begin());
}

constexpr char kMagic[4] = {'C', 'V', 'M', 'R'};
// 1: every list whole; 2: a list may be a difference from a whole one;
// 3: an entry may hold the proof of a whole read.
constexpr std::uint32_t kFormat = 3;

class Writer {
 public:
  void raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void varint(std::uint32_t v) {
    while (v >= 0x80) {
      bytes.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  Bytes bytes;
};

// Reads the file's fields; any overrun raises FormatError.
class Reader {
 public:
  explicit Reader(ByteSpan bytes) : bytes_(bytes) {}
  const std::uint8_t* take(std::size_t n) {
    if (bytes_.size() - pos_ < n) throw FormatError("manifest refs cache truncated");
    const std::uint8_t* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::uint32_t u32() {
    const std::uint8_t* p = take(4);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  std::uint32_t varint() {
    std::uint32_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      const std::uint8_t b = *take(1);
      v |= static_cast<std::uint32_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    throw FormatError("manifest refs cache: bad number");
  }
  std::string text() {
    const std::uint32_t n = u32();
    const std::uint8_t* p = take(n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  // Counts are checked against what is left, so a damaged count cannot make
  // the reader reserve gigabytes.
  std::uint32_t count(std::size_t minBytesEach) {
    const std::uint32_t n = u32();
    if (minBytesEach > 0 && n > (bytes_.size() - pos_) / minBytesEach) throw FormatError("manifest refs cache: bad count");
    return n;
  }
  bool atEnd() const { return pos_ == bytes_.size(); }
  // A count and that many strictly ascending numbers below `limit`, each
  // stored as its distance from the one before.
  std::vector<std::uint32_t> ascending(std::uint32_t limit) {
    const std::uint32_t n = count(1);
    std::vector<std::uint32_t> out(n);
    std::uint32_t previous = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t delta = varint();
      if (i > 0 && delta == 0) throw FormatError("manifest refs cache: list not sorted");
      previous += delta;
      if (previous >= limit) throw FormatError("manifest refs cache: id out of range");
      out[i] = previous;
    }
    return out;
  }

 private:
  ByteSpan bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::size_t ManifestRefsCache::DigestHash::operator()(const Sha256Digest& d) const {
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);  // already uniformly distributed
  return h;
}

std::optional<Sha256Digest> chunkIdDigest(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  Sha256Digest digest;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hexDigitValue(text[2 * i]);
    const int lo = hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return digest;
}

std::string manifestKeyCheck(ByteSpan dataKey) {
  static constexpr char kLabel[] = "corvane manifest refs cache key check";
  Sha256 hash;
  hash.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(kLabel), sizeof kLabel));
  hash.update(dataKey);
  const Sha256Digest digest = hash.finish();
  return toHex(ByteSpan(digest.data(), 16));
}

std::filesystem::path ManifestRefsCache::defaultFolder() { return paths::userDataDir() / "cache" / "manifest-refs"; }

std::filesystem::path ManifestRefsCache::fileFor(const std::filesystem::path& folder, const std::string& destination,
                                                 const std::string& userId, const std::string& setId) {
  // Named by a digest: the parts are free text of any length.
  const std::string identity = destination + '\n' + userId + '\n' + setId;
  const Sha256Digest digest = sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()));
  return folder / (toHex(ByteSpan(digest.data(), 16)) + ".refs");
}

ManifestRefsCache ManifestRefsCache::load(const std::filesystem::path& file, bool* damaged) {
  if (damaged) *damaged = false;
  ManifestRefsCache cache;
  std::optional<Bytes> bytes;
  try {
    bytes = readFileIfExists(file);
  } catch (const std::exception&) {
    if (damaged) *damaged = true;
    return cache;
  }
  if (!bytes) return cache;
  try {
    if (bytes->size() < sizeof kMagic + 4 + 32) throw FormatError("manifest refs cache truncated");
    const ByteSpan body(bytes->data(), bytes->size() - 32);
    const Sha256Digest sum = sha256(body);
    if (!std::equal(sum.begin(), sum.end(), bytes->end() - 32)) throw FormatError("manifest refs cache checksum");
    Reader in(body);
    if (std::memcmp(in.take(4), kMagic, 4) != 0) throw FormatError("manifest refs cache format");
    const std::uint32_t format = in.u32();
    if (format < 1 || format > kFormat) throw FormatError("manifest refs cache format");
    const std::uint32_t ids = in.count(32);
    // Copied id by id into room reserved for them, not over a cleared table.
    const std::uint8_t* stored = in.take(std::size_t{ids} * 32);
    cache.table_.reserve(ids);
    for (std::uint32_t i = 0; i < ids; ++i) {
      Sha256Digest id;
      std::memcpy(id.data(), stored + std::size_t{i} * 32, 32);
      cache.table_.push_back(id);
    }
    // Strictly ascending ids are distinct and found by binary search; a
    // table in any other order (as older versions wrote it) is indexed.
    if (std::adjacent_find(cache.table_.begin(), cache.table_.end(), std::greater_equal<Sha256Digest>()) ==
        cache.table_.end()) {
      cache.sorted_ = ids;
    } else {
      cache.numbers_.reserve(ids);
      for (std::uint32_t i = 0; i < ids; ++i) {
        if (!cache.numbers_.emplace(cache.table_[i], i).second) throw FormatError("manifest refs cache: id twice");
      }
    }
    const std::uint32_t lists = in.count(4);
    cache.lists_.resize(lists);
    for (List& list : cache.lists_) {
      if (format != 1) list.base = in.u32();
      list.added = in.ascending(ids);
      if (format != 1) list.removed = in.ascending(ids);
    }
    for (const List& list : cache.lists_) {
      if (list.base == kWhole ? !list.removed.empty()
                              : list.base >= lists || cache.lists_[list.base].base != kWhole) {
        throw FormatError("manifest refs cache: bad list");
      }
    }
    const std::uint32_t entries = in.count(16);
    for (std::uint32_t i = 0; i < entries; ++i) {
      std::string key = in.text();
      Entry entry;
      entry.version = in.text();
      entry.keyCheck = in.text();
      entry.list = in.u32();
      if (entry.list >= lists) throw FormatError("manifest refs cache: list out of range");
      if (format >= 3) entry.proof = in.text();
      cache.entries_[std::move(key)] = std::move(entry);
    }
    if (!in.atEnd()) throw FormatError("manifest refs cache: trailing bytes");
  } catch (const std::exception&) {
    if (damaged) *damaged = true;
    return ManifestRefsCache();
  }
  return cache;
}

void ManifestRefsCache::save(const std::filesystem::path& file) const {
  // Only what the entries use is written, renumbered in table order.
  std::vector<std::uint32_t> listNumber(lists_.size(), UINT32_MAX);
  std::vector<std::uint32_t> usedLists;
  for (const auto& [key, entry] : entries_) {
    if (listNumber[entry.list] == UINT32_MAX) {
      listNumber[entry.list] = static_cast<std::uint32_t>(usedLists.size());
      usedLists.push_back(entry.list);
    }
  }
  // A difference needs its whole list, used by an entry or not.
  for (std::size_t i = 0; i < usedLists.size(); ++i) {
    const std::uint32_t base = lists_[usedLists[i]].base;
    if (base != kWhole && listNumber[base] == UINT32_MAX) {
      listNumber[base] = static_cast<std::uint32_t>(usedLists.size());
      usedLists.push_back(base);
    }
  }
  std::vector<bool> used(table_.size());
  for (std::uint32_t list : usedLists) {
    for (std::uint32_t id : lists_[list].added) used[id] = true;
    for (std::uint32_t id : lists_[list].removed) used[id] = true;
  }
  // The used ids in ascending order: those of the sorted part already are,
  // the few put since are sorted and merged in.
  std::vector<std::uint32_t> head;
  std::vector<std::uint32_t> tail;
  for (std::uint32_t i = 0; i < table_.size(); ++i) {
    if (used[i]) (i < sorted_ ? head : tail).push_back(i);
  }
  const auto byDigest = [this](std::uint32_t a, std::uint32_t b) { return table_[a] < table_[b]; };
  std::sort(tail.begin(), tail.end(), byDigest);
  std::vector<std::uint32_t> order(head.size() + tail.size());
  std::merge(head.begin(), head.end(), tail.begin(), tail.end(), order.begin(), byDigest);
  std::vector<std::uint32_t> idNumber(table_.size(), UINT32_MAX);
  for (std::uint32_t n = 0; n < order.size(); ++n) idNumber[order[n]] = n;

  std::size_t listBytes = 0;  // most distances take one byte
  for (std::uint32_t list : usedLists) {
    listBytes += 12 + (lists_[list].added.size() + lists_[list].removed.size()) * 5 / 4;
  }
  Writer out;
  out.bytes.reserve(64 + order.size() * 32 + listBytes + entries_.size() * 128);
  out.raw(kMagic, 4);
  out.u32(kFormat);
  out.u32(static_cast<std::uint32_t>(order.size()));
  // Appended into the room reserved above, not into a cleared stretch.
  for (std::uint32_t id : order) out.bytes.insert(out.bytes.end(), table_[id].begin(), table_[id].end());
  out.u32(static_cast<std::uint32_t>(usedLists.size()));
  std::vector<std::uint32_t> numbers;
  const auto writeAscending = [&](const std::vector<std::uint32_t>& ids) {
    numbers.clear();
    for (std::uint32_t id : ids) numbers.push_back(idNumber[id]);
    // Renumbering keeps the order of ids of the sorted part; a list with
    // ids put since may need sorting again.
    if (!std::is_sorted(numbers.begin(), numbers.end())) std::sort(numbers.begin(), numbers.end());
    out.u32(static_cast<std::uint32_t>(numbers.size()));
    std::uint32_t previous = 0;
    for (std::uint32_t id : numbers) {
      out.varint(id - previous);
      previous = id;
    }
  };
  for (std::uint32_t list : usedLists) {
    const List& l = lists_[list];
    out.u32(l.base == kWhole ? kWhole : listNumber[l.base]);
    writeAscending(l.added);
    writeAscending(l.removed);
  }
  out.u32(static_cast<std::uint32_t>(entries_.size()));
  for (const auto& [key, entry] : entries_) {
    out.text(key);
    out.text(entry.version);
    out.text(entry.keyCheck);
    out.u32(listNumber[entry.list]);
    out.text(entry.proof);
  }
  const Sha256Digest sum = sha256(out.bytes);
  out.raw(sum.data(), sum.size());

  std::error_code ec;
  createOwnerOnlyFolders(file.parent_path(), ec);
  if (ec) throw FileSystemError("create folder failed", file.parent_path().string(), ec.value());
  writeFileAtomic(file, out.bytes, 0600);
}

std::optional<ManifestRefsCache::Hit> ManifestRefsCache::find(const std::string& key,
                                                              const std::string& version) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.version != version) return std::nullopt;
  return Hit{it->second.keyCheck, it->second.list, it->second.proof};
}

std::optional<ManifestRefsCache::Hit> ManifestRefsCache::find(const std::string& key, const std::string& version,
                                                              std::vector<Sha256Digest>& into) const {
  std::optional<Hit> hit = find(key, version);
  if (hit) {
    for (std::uint32_t id : numbersOf(hit->list)) into.push_back(table_[id]);
  }
  return hit;
}

std::vector<std::uint32_t> ManifestRefsCache::numbersOf(std::uint32_t list) const {
  const List& l = lists_[list];
  if (l.base == kWhole) return l.added;
  const std::vector<std::uint32_t>& whole = lists_[l.base].added;
  std::vector<std::uint32_t> kept;
  kept.reserve(whole.size());
  std::set_difference(whole.begin(), whole.end(), l.removed.begin(), l.removed.end(), std::back_inserter(kept));
  std::vector<std::uint32_t> out;
  out.reserve(kept.size() + l.added.size());
  std::set_union(kept.begin(), kept.end(), l.added.begin(), l.added.end(), std::back_inserter(out));
  return out;
}

void ManifestRefsCache::mark(const Hit& hit, Marks& marks) const {
  if (marks.lists.size() < lists_.size()) marks.lists.resize(lists_.size());
  marks.lists[hit.list] = true;
}

std::vector<Sha256Digest> ManifestRefsCache::markedIds(const Marks& marks) const {
  std::vector<bool> marked(table_.size());
  // An id of a whole list is referenced when the whole list is marked, or
  // when some marked difference from it keeps the id: only the ids every
  // marked difference removes stay unmarked.
  std::vector<bool> wholeMarked(lists_.size());
  std::vector<std::optional<std::vector<std::uint32_t>>> removedByAll(lists_.size());
  for (std::size_t i = 0; i < marks.lists.size() && i < lists_.size(); ++i) {
    if (!marks.lists[i]) continue;
    const List& l = lists_[i];
    if (l.base == kWhole) {
      wholeMarked[i] = true;
      continue;
    }
    for (std::uint32_t id : l.added) marked[id] = true;
    std::optional<std::vector<std::uint32_t>>& common = removedByAll[l.base];
    if (!common) {
      common = l.removed;
    } else {
      std::vector<std::uint32_t> both;
      std::set_intersection(common->begin(), common->end(), l.removed.begin(), l.removed.end(),
                            std::back_inserter(both));
      *common = std::move(both);
    }
  }
  for (std::size_t i = 0; i < lists_.size(); ++i) {
    if (wholeMarked[i]) {
      for (std::uint32_t id : lists_[i].added) marked[id] = true;
    } else if (removedByAll[i]) {
      auto removed = removedByAll[i]->begin();
      const auto end = removedByAll[i]->end();
      for (std::uint32_t id : lists_[i].added) {
        while (removed != end && *removed < id) ++removed;
        if (removed == end || *removed != id) marked[id] = true;
      }
    }
  }
  std::vector<Sha256Digest> ids;
  std::size_t count = 0;
  for (std::size_t i = 0; i < marked.size(); ++i) count += marked[i];
  ids.reserve(count);
  for (std::size_t i = 0; i < marked.size(); ++i) {
    if (marked[i]) ids.push_back(table_[i]);
  }
  if (sorted_ < table_.size()) std::sort(ids.begin(), ids.end());
  return ids;
}

std::uint32_t ManifestRefsCache::unsortedIdOf(const Sha256Digest& digest) {
  auto [it, added] = numbers_.emplace(digest, static_cast<std::uint32_t>(table_.size()));
  if (added) table_.push_back(digest);
  return it->second;
}

std::uint32_t ManifestRefsCache::internList(std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The whole list this one differs least from, when the difference is at
  // most a quarter of its length.
  const std::size_t limit = ids.size() / 4;
  std::uint32_t base = kWhole;
  std::vector<std::uint32_t> added;
  std::vector<std::uint32_t> removed;
  for (std::uint32_t i = 0; i < lists_.size(); ++i) {
    const std::vector<std::uint32_t>& whole = lists_[i].added;
    if (lists_[i].base != kWhole) continue;
    const std::size_t apart = whole.size() > ids.size() ? whole.size() - ids.size() : ids.size() - whole.size();
    if (apart > limit && apart > 0) continue;
    std::vector<std::uint32_t> plus;
    std::vector<std::uint32_t> minus;
    std::set_difference(ids.begin(), ids.end(), whole.begin(), whole.end(), std::back_inserter(plus));
    std::set_difference(whole.begin(), whole.end(), ids.begin(), ids.end(), std::back_inserter(minus));
    if (plus.empty() && minus.empty()) return i;
    if (plus.size() + minus.size() <= limit &&
        (base == kWhole || plus.size() + minus.size() < added.size() + removed.size())) {
      base = i;
      added = std::move(plus);
      removed = std::move(minus);
    }
  }
  if (base != kWhole) {
    for (std::uint32_t i = 0; i < lists_.size(); ++i) {
      if (lists_[i].base == base && lists_[i].added == added && lists_[i].removed == removed) return i;
    }
    lists_.push_back(List{base, std::move(added), std::move(removed)});
  } else {
    lists_.push_back(List{kWhole, std::move(ids), {}});
  }
  return static_cast<std::uint32_t>(lists_.size() - 1);
}

ManifestRefsCache::Hit ManifestRefsCache::put(const std::string& key, const std::string& version,
                                              const std::string& keyCheck, std::vector<Sha256Digest> ids,
                                              std::string proof) {
  // The list is a set: its ids are taken in ascending order, once each.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::uint32_t> numbers;
  if (table_.empty()) {
    // A fresh cache (a set's first run): the ids are the table itself,
    // numbered by their place, with no map to build, free or sort again
    // when saved.
    table_ = std::move(ids);
    sorted_ = table_.size();
    numbers.resize(table_.size());
    std::iota(numbers.begin(), numbers.end(), std::uint32_t{0});
  } else {
    // Found in the table's sorted part by one forward walk (galloping past
    // the ids this run does not use) instead of a search each.
    numbers.reserve(ids.size());
    // Places, not iterators: a new id grows the table past its sorted part.
    std::size_t from = 0;
    for (const Sha256Digest& id : ids) {
      from = gallopTo(table_, from, sorted_, id);
      if (from != sorted_ && table_[from] == id) {
        numbers.push_back(static_cast<std::uint32_t>(from));
      } else {
        numbers.push_back(unsortedIdOf(id));
      }
    }
  }
  const std::uint32_t list = internList(std::move(numbers));
  Entry& entry = entries_[key];
  // The same bytes read again: what an earlier whole read proved stands.
  if (proof.empty() && entry.version == version && entry.keyCheck == keyCheck) proof = std::move(entry.proof);
  entry = Entry{version, keyCheck, list, std::move(proof)};
  changed_ = true;
  return Hit{keyCheck, list, entry.proof};
}

bool ManifestRefsCache::prove(const std::string& key, const std::string& version, const std::string& keyCheck,
                              std::string proof) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.version != version || it->second.keyCheck != keyCheck) return false;
  if (it->second.proof != proof) {
    it->second.proof = std::move(proof);
    changed_ = true;
  }
  return true;
}

void ManifestRefsCache::retainOnly(const std::unordered_set<std::string>& keys) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (keys.count(it->first)) {
      ++it;
    } else {
      it = entries_.erase(it);
      changed_ = true;
    }
  }
}

}  // namespace corvane
