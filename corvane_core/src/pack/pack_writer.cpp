/*
 * Lays stored bodies out back to back and keeps the entries from which the index is built. Outside
 * pack file mode a body goes to memory or, once one did not fit, to the spool; in pack file mode
 * it goes into the file, written here or by the holder of a reservation. bodyBytes_ is the shared
 * layout cursor: new entries start there, and it moves on at reservation, not at commit. In pack
 * file mode entries_, states_ and plaintextSizes_ run in parallel and must grow and shrink
 * together. Finalising drops unfinished entries and closes gaps before an index or stream is made.
 */
#include "pack/pack_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "pack/pack_format.h"

namespace corvane {

namespace {
// Makes room ahead of a push_back, so that the push itself does not allocate; capacity goes 16,
// 32, 64.
template <typename T>
void reserveOneMore(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.capacity() < 16 ? 16 : v.capacity() * 2);
}
// Room for `more`, growing geometrically as reserveOneMore() does.
template <typename T>
void reserveMore(std::vector<T>& v, std::size_t more) {
  if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, v.capacity() * 2));
}
}  // namespace


PackWriter::PackWriter() : PackWriter(PackWriterOptions{}) {}

PackWriter::PackWriter(PackWriterOptions options) : options_(std::move(options)) {
  if (!options_.openSpool) options_.openSpool = openTempSpoolFile;
}

PackWriter::~PackWriter() = default;

// bodyBytes_ still counts dropped bodies that lie between others until compact() closes the gaps,
// hence the subtraction: bodies of 10, 20 (dropped) and 30 give 16 + 60 - 20 = 56. Pending entries
// count in full.
std::int64_t PackWriter::totalPackSize() const {
  return static_cast<std::int64_t>(kPackHeaderSize) + bodyBytes_ - droppedBytes_;
}

SpoolFile& PackWriter::packFile() {
  if (!packFile_) {
    auto file = options_.openPackFile ? options_.openPackFile(options_.packFile) : openNamedSpoolFile(options_.packFile);
    file->writeAt(0, buildPackHeader());
    // Kept only once the header is written, so packFile_ never points to a file without one.
    packFile_ = std::move(file);
  }
  return *packFile_;
}

void PackWriter::hintWriteback() {
  const std::uint64_t end = kPackHeaderSize + static_cast<std::uint64_t>(bodyBytes_);
  // The floor of 1 keeps a step of 0 from sending empty ranges. The mark starts at 0, so the first
  // range takes in the header too.
  if (!packFile_ || end < writebackFrom_ + std::max<std::size_t>(options_.writebackStep, 1)) return;
  packFile_->startWriteback(writebackFrom_, end - writebackFrom_);
  writebackFrom_ = end;
}

void PackWriter::spool(ByteSpan body) {
  if (!spool_) {
    auto folder = options_.spoolFolder.empty() ? std::filesystem::temp_directory_path() : options_.spoolFolder;
    spool_ = options_.openSpool(folder);
  }
  // A failed write leaves spoolBytes_ unchanged, so the next body overwrites
  // whatever part of this one reached the file.
  spool_->writeAt(spoolBytes_, body);
  spoolBytes_ += body.size();
}

namespace {
void checkHashLength(ByteSpan hash) {
  if (hash.size() != kChunkHashSize) {
    throw InvalidArgumentError("hash.length", "must be exactly 32 bytes (raw SHA-256)", std::to_string(hash.size()));
  }
}

// `hash` may be empty only where `unnamedAllowed`: the entry is named later.
PackEntry newEntry(bool finalized, ByteSpan hash, std::int64_t offset, std::int64_t length,
                   bool unnamedAllowed = false) {
  if (finalized) throw StateError("PackWriter has already been finalised");
  if (!(unnamedAllowed && hash.empty())) checkHashLength(hash);
  if (length < 0) throw InvalidArgumentError("length", "must not be negative", std::to_string(length));
  PackEntry entry;
  // An unnamed entry keeps the zeroed hash until commitEntry() fills it in.
  if (!hash.empty()) std::memcpy(entry.hash.data(), hash.data(), kChunkHashSize);
  entry.offset = offset;
  entry.length = length;
  return entry;
}
}  // namespace

PackReservation PackWriter::reserveEntry(ByteSpan hash, std::int64_t length,
                                         std::optional<std::int64_t> plaintextSize) {
  if (!packFileMode()) throw StateError("PackWriter: entries are reserved only in pack file mode");
  PackEntry entry = newEntry(finalized_, hash, bodyBytes_, length, true);
  // The file and the vector slots come first because they can fail. After them the entry is
  // recorded in one go, and bodyBytes_ moves past the body so that the next entry cannot overlap
  // it.
  packFile();
  reserveOneMore(entries_);
  reserveOneMore(states_);
  reserveOneMore(plaintextSizes_);
  entries_.push_back(entry);
  states_.push_back(hash.empty() ? EntryState::pendingUnnamed : EntryState::pending);
  plaintextSizes_.push_back(plaintextSize.value_or(length));
  ++pendingCount_;
  bodyBytes_ += length;
  return PackReservation{entries_.size() - 1, kPackHeaderSize + static_cast<std::uint64_t>(entry.offset)};
}

// Shared gate of commit and abort: takes the entry off the pending count but leaves its state,
// which the caller must set at once, or the same entry could be settled twice.
PackEntry& PackWriter::settle(std::size_t entry) {
  if (!packFileMode() || entry >= states_.size() || !isPending(states_[entry])) {
    throw StateError("PackWriter: entry " + std::to_string(entry) + " is not reserved");
  }
  --pendingCount_;
  return entries_[entry];
}

void PackWriter::commitEntry(std::size_t entry, ByteSpan hash) {
  if (entry < states_.size()) {
    // Checked before the entry is settled, so a wrong id leaves it reserved.
    if (states_[entry] == EntryState::pendingUnnamed || !hash.empty()) checkHashLength(hash);
    if (states_[entry] == EntryState::pending && !hash.empty() &&
        std::memcmp(entries_[entry].hash.data(), hash.data(), kChunkHashSize) != 0) {
      throw InvalidArgumentError("hash", "entry " + std::to_string(entry) + " was reserved for another chunk");
    }
  }
  PackEntry& e = settle(entry);
  if (!hash.empty()) std::memcpy(e.hash.data(), hash.data(), kChunkHashSize);
  states_[entry] = EntryState::stored;
  // Counted only now, so an aborted body never adds to the total.
  totalChunkBytes_ += plaintextSizes_[entry];
  hintWriteback();
}

void PackWriter::abortEntry(std::size_t entry) {
  PackEntry& e = settle(entry);
  states_[entry] = EntryState::dropped;
  ++droppedCount_;
  // Added before the trim, which takes the same amounts off again for each entry it removes. If a
  // later entry is stored or still pending, this one stays as a gap.
  droppedBytes_ += e.length;
  trimDroppedTail();
}

void PackWriter::trimDroppedTail() {
  bool trimmed = false;
  // Take bodies of 10 (stored), 20 and 5, with the 20 aborted first: nothing goes while the 5 is
  // pending. When it is aborted too, both go and bodyBytes_ falls from 35 to 10.
  while (!entries_.empty() && states_.back() == EntryState::dropped) {
    bodyBytes_ -= entries_.back().length;
    droppedBytes_ -= entries_.back().length;
    --droppedCount_;
    entries_.pop_back();
    states_.pop_back();
    plaintextSizes_.pop_back();
    trimmed = true;
  }
  // Whatever part of the dropped bodies reached the file goes with them; the
  // next entry is laid out where they began.
  if (trimmed && packFile_) {
    packFile_->truncate(kPackHeaderSize + static_cast<std::uint64_t>(bodyBytes_));
    // The mark must not stay past the new end, or bodies laid out again below it would get no
    // hint.
    writebackFrom_ = std::min<std::uint64_t>(writebackFrom_, kPackHeaderSize + static_cast<std::uint64_t>(bodyBytes_));
  }
}

void PackWriter::compact() {
  // Entries still pending now were never finished: they leave the pack.
  for (std::size_t i = 0; i < states_.size(); ++i) {
    if (!isPending(states_[i])) continue;
    states_[i] = EntryState::dropped;
    ++droppedCount_;
    droppedBytes_ += entries_[i].length;
  }
  pendingCount_ = 0;
  trimDroppedTail();
  if (droppedCount_ == 0) return;
  // Rare (a file changed while it was stored): later bodies move down over
  // the dropped ones, a block at a time, front to back, so a block is always
  // read before anything overwrites it.
  SpoolFile& file = packFile();
  // A block of 0 bytes would keep the copy loop below from advancing.
  Bytes block(std::max<std::size_t>(options_.streamBlockSize, 1));
  std::vector<PackEntry> kept;
  std::vector<EntryState> keptStates;
  std::int64_t cursor = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (states_[i] == EntryState::dropped) continue;
    PackEntry entry = entries_[i];
    // Bodies before the first gap already lie at the cursor and are not copied. With 10 kept, 20
    // dropped and 30 kept, the last moves from offset 30 to 10 and the cursor ends at 40.
    for (std::int64_t done = 0; done < entry.length && entry.offset != cursor;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(block.size(), entry.length - done));
      file.readAt(kPackHeaderSize + static_cast<std::uint64_t>(entry.offset + done), std::span(block.data(), n));
      file.writeAt(kPackHeaderSize + static_cast<std::uint64_t>(cursor + done), ByteSpan(block.data(), n));
      done += static_cast<std::int64_t>(n);
    }
    entry.offset = cursor;
    cursor += entry.length;
    kept.push_back(entry);
    keptStates.push_back(states_[i]);
  }
  file.truncate(kPackHeaderSize + static_cast<std::uint64_t>(cursor));
  entries_ = std::move(kept);
  states_ = std::move(keptStates);
  // The sizes matter only to a commit, and no pending entry is left; zeros keep the vectors
  // equally long.
  plaintextSizes_.assign(entries_.size(), 0);
  bodyBytes_ = cursor;
  droppedCount_ = 0;
  droppedBytes_ = 0;
}

void PackWriter::markFinalized() {
  if (finalized_) return;
  if (packFileMode()) {
    // Called for its effect: a writer without entries still gets a file holding the header, and
    // finishPackFile() can rely on packFile_ being set.
    packFile();
    compact();
  }
  finalized_ = true;
}

const std::filesystem::path& PackWriter::finishPackFile() {
  if (!packFileMode()) throw StateError("PackWriter: no pack file outside pack file mode");
  markFinalized();
  return packFile_->path();
}

PackEntry PackWriter::appendChunk(Bytes body, ByteSpan hash, std::optional<std::int64_t> plaintextSize) {
  PackEntry entry = newEntry(finalized_, hash, bodyBytes_, static_cast<std::int64_t>(body.size()));
  if (packFileMode()) {
    packFile().writeAt(kPackHeaderSize + static_cast<std::uint64_t>(bodyBytes_), body);
    reserveOneMore(entries_);
    reserveOneMore(states_);
    reserveOneMore(plaintextSizes_);
    entries_.push_back(entry);
    states_.push_back(EntryState::stored);
    plaintextSizes_.push_back(0);
    bodyBytes_ += entry.length;
    totalChunkBytes_ += plaintextSize.value_or(entry.length);
    hintWriteback();
    return entry;
  }

  // Reserve first: after this point nothing below can throw once the body is
  // stored, so a failure never leaves a body without its entry.
  // Grow geometrically: reserving exactly one more slot would copy the whole
  // vector on every append.
  reserveOneMore(entries_);
  // memoryBytes_ never exceeds the threshold, so the subtraction cannot wrap.
  bool toMemory = !spooling_ && body.size() <= options_.memoryThreshold - memoryBytes_;
  // Once a body was spooled, even a small one that would fit in memory is spooled too: PackStream
  // sends memory bodies before spooled ones, so going back would break the order of the offsets.
  if (toMemory) {
    reserveOneMore(memoryBodies_);
    memoryBytes_ += body.size();
    memoryBodies_.push_back(std::move(body));
  } else {
    spool(body);
    spooling_ = true;
  }
  entries_.push_back(entry);
  bodyBytes_ += entry.length;
  totalChunkBytes_ += plaintextSize.value_or(entry.length);
  return entry;
}

void PackWriter::appendChunks(std::vector<ChunkToAppend>& chunks) {
  if (!packFileMode()) {
    for (ChunkToAppend& c : chunks) appendChunk(std::move(c.body), c.hash, c.plaintextSize);
    return;
  }
  // Every entry is checked before anything is written, so a failure leaves
  // the writer as it was.
  std::vector<PackEntry> added;
  std::vector<ByteSpan> bodies;
  added.reserve(chunks.size());
  bodies.reserve(chunks.size());
  std::int64_t offset = bodyBytes_;
  for (const ChunkToAppend& c : chunks) {
    added.push_back(newEntry(finalized_, c.hash, offset, static_cast<std::int64_t>(c.body.size())));
    bodies.emplace_back(c.body);
    // With 100 bytes laid out, bodies of 10 and 20 get offsets 100 and 110, and bodyBytes_ ends at
    // 130.
    offset += static_cast<std::int64_t>(c.body.size());
  }
  reserveMore(entries_, added.size());
  reserveMore(states_, added.size());
  reserveMore(plaintextSizes_, added.size());
  packFile().writeAt(kPackHeaderSize + static_cast<std::uint64_t>(bodyBytes_), std::span<const ByteSpan>(bodies));
  for (std::size_t i = 0; i < added.size(); ++i) {
    entries_.push_back(added[i]);
    states_.push_back(EntryState::stored);
    plaintextSizes_.push_back(0);
    totalChunkBytes_ += chunks[i].plaintextSize.value_or(added[i].length);
  }
  bodyBytes_ = offset;
  hintWriteback();
}

const Bytes& PackWriter::buildIdxBytes() {
  if (idxBytes_) return *idxBytes_;
  markFinalized();
  Bytes idx = buildIdxHeader(static_cast<std::int64_t>(entries_.size()));
  idx.reserve(kIdxHeaderSize + kIdxRecordSize * entries_.size());
  for (const auto& entry : entries_) {
    Bytes record = buildIdxRecord(entry.hash, entry.offset, entry.length);
    idx.insert(idx.end(), record.begin(), record.end());
  }
  idxBytes_ = std::move(idx);
  return *idxBytes_;
}

PackStream PackWriter::streamPack() {
  markFinalized();
  // Here the file takes the spool's place: header and memory bodies are empty, so after one empty
  // piece the whole file is read in blocks from position 0.
  if (packFileMode()) {
    // The file holds the header already.
    return PackStream(Bytes(), &memoryBodies_, packFile_.get(), static_cast<std::uint64_t>(totalPackSize()),
                      options_.streamBlockSize);
  }
  return PackStream(buildPackHeader(), &memoryBodies_, spool_.get(), spoolBytes_, options_.streamBlockSize);
}

}  // namespace corvane
