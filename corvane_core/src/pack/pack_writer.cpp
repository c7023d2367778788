#include "pack/pack_writer.h"

#include <cstring>
#include <string>

#include "common/errors.h"
#include "pack/pack_format.h"

namespace corvane {

namespace {
template <typename T>
void reserveOneMore(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.capacity() < 16 ? 16 : v.capacity() * 2);
}
}  // namespace


PackWriter::PackWriter() : PackWriter(PackWriterOptions{}) {}

PackWriter::PackWriter(PackWriterOptions options) : options_(std::move(options)) {
  if (!options_.openSpool) options_.openSpool = openTempSpoolFile;
}

PackWriter::~PackWriter() = default;

std::int64_t PackWriter::totalPackSize() const {
  return static_cast<std::int64_t>(kPackHeaderSize) + bodyBytes_;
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

PackEntry PackWriter::appendChunk(Bytes body, ByteSpan hash, std::optional<std::int64_t> plaintextSize) {
  if (finalized_) throw StateError("PackWriter has already been finalised");
  if (hash.size() != kChunkHashSize) {
    throw InvalidArgumentError("hash.length", "must be exactly 32 bytes (raw SHA-256)", std::to_string(hash.size()));
  }
  PackEntry entry;
  std::memcpy(entry.hash.data(), hash.data(), kChunkHashSize);
  entry.offset = bodyBytes_;
  entry.length = static_cast<std::int64_t>(body.size());

  // Reserve first: after this point nothing below can throw once the body is
  // stored, so a failure never leaves a body without its entry.
  // Grow geometrically: reserving exactly one more slot would copy the whole
  // vector on every append.
  reserveOneMore(entries_);
  // memoryBytes_ never exceeds the threshold, so the subtraction cannot wrap.
  bool toMemory = !spooling_ && body.size() <= options_.memoryThreshold - memoryBytes_;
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
  return PackStream(buildPackHeader(), &memoryBodies_, spool_.get(), spoolBytes_, options_.streamBlockSize);
}

}  // namespace corvane
