/*
 * Finds records by path through a linear-probing hash table whose slots hold positions in one
 * list, while the path bytes sit in arena blocks. Single adds copy the path first and then probe;
 * a bulk add adopts the paths' blocks and, into an empty index, builds the table in one pass. Both
 * keep the table at most half full, which is what ends each probe at a free slot.
 */
#include "services/backup/previous_manifest_index.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace corvane {

namespace {

std::size_t pathHash(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

std::string_view TextArena::copy(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > room_) {
    // A text longer than a quarter block gets a block of its own; the
    // room left in the last block is given up.
    const std::size_t size = std::max(text.size(), kBlockSize);
    blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
    used_ = 0;
    room_ = text.size() > kBlockSize / 4 ? 0 : size;
    if (room_ == 0) {
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      return {blocks_.back().get(), text.size()};
    }
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  room_ -= text.size();
  return {at, text.size()};
}

void TextArena::adopt(TextArena&& other) {
  // In front, so that the last block (and its room) stays this arena's.
  blocks_.insert(blocks_.begin(), std::make_move_iterator(other.blocks_.begin()),
                 std::make_move_iterator(other.blocks_.end()));
  other.blocks_.clear();
  // An arena with no block of its own still has no room here, so its next copy opens a new block
  // rather than writing into an adopted one.
  other.used_ = other.room_ = 0;
}

void PreviousManifestIndex::reserve(std::size_t count) {
  files_.reserve(count);
  growTable(count);
}

void PreviousManifestIndex::growTable(std::size_t count) {
  // A power of two, so that the mask can stand in for a modulo: 100 files give 256 slots.
  std::size_t want = 16;
  while (want < count * 2) want *= 2;
  if (want <= slots_.size()) return;
  std::vector<std::uint32_t>(want, 0).swap(slots_);
  const std::size_t mask = want - 1;
  // Paths in the list are already distinct, so rehashing looks for a free slot without comparing.
  for (std::size_t i = 0; i < files_.size(); ++i) {
    std::size_t at = pathHash(files_[i].relativePath) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

void PreviousManifestIndex::place(PreviousFile&& file) {
  // With 16 slots the ninth file triggers growth: 18 > 16, and room for 16 files makes 32 slots.
  if ((files_.size() + 1) * 2 > slots_.size()) growTable(std::max<std::size_t>(files_.size() + 1, files_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = pathHash(file.relativePath) & mask;
  while (slots_[at] != 0) {
    PreviousFile& old = files_[slots_[at] - 1];
    if (old.relativePath == file.relativePath) {
      // The position stays the same, so the slot needs no change.
      old = file;
      return;
    }
    at = (at + 1) & mask;
  }
  files_.push_back(file);
  slots_[at] = static_cast<std::uint32_t>(files_.size());
}

void PreviousManifestIndex::add(PreviousFile file) {
  file.relativePath = texts_.copy(file.relativePath);
  place(std::move(file));
}

void PreviousManifestIndex::addAll(std::vector<PreviousFile>&& files, TextArena&& texts) {
  texts_.adopt(std::move(texts));
  if (!files_.empty()) {
    for (PreviousFile& file : files) place(std::move(file));
    std::vector<PreviousFile>().swap(files);
    return;
  }
  // Taken as they stand, then closed up where a repeated path replaced an
  // earlier file: a file only ever moves down, before its slot is made.
  files_ = std::move(files);
  slots_.clear();
  std::size_t want = 16;
  while (want < files_.size() * 2) want *= 2;
  slots_.assign(want, 0);
  const std::size_t mask = want - 1;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    std::size_t at = pathHash(files_[i].relativePath) & mask;
    bool repeated = false;
    while (slots_[at] != 0) {
      PreviousFile& old = files_[slots_[at] - 1];
      if (old.relativePath == files_[i].relativePath) {
        old = files_[i];
        repeated = true;
        break;
      }
      at = (at + 1) & mask;
    }
    if (repeated) continue;
    // For paths a, b, a, c the second a overwrites record 0, then c moves from 3 to 2 and its slot
    // holds 3.
    if (kept != i) files_[kept] = files_[i];
    slots_[at] = static_cast<std::uint32_t>(++kept);
  }
  files_.resize(kept);
}

const PreviousFile* PreviousManifestIndex::find(std::string_view relativePath) const {
  // Without slots the mask would wrap around and the probe would read outside the table.
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  // Entries are never removed singly, so a free slot proves the path absent.
  for (std::size_t at = pathHash(relativePath) & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const PreviousFile& file = files_[slots_[at] - 1];
    if (file.relativePath == relativePath) return &file;
  }
  return nullptr;
}

}  // namespace corvane
