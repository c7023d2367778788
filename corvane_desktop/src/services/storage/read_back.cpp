/*
 * Compares what a backend holds under a key with what was written. One check reads the whole
 * object piece by piece against its source; the other looks only at its length, asking the backend
 * for the size or probing single bytes around the expected end. Both return nothing on a match and
 * otherwise words for the difference, and exceptions from ranged reads become such words too.
 * readBackFailed later tells from those words a read that failed from an object that differs.
 */
#include "services/storage/read_back.h"

#include <algorithm>
#include <cstring>

namespace corvane {

namespace {

// 4 MiB, which bounds each of the two buffers whatever the object's size.
constexpr std::size_t kPiece = 4u << 20;

// The words for a read that did not find its bytes.
std::string unreadable(const ObjectRead& read, std::uint64_t at) {
  // Absence at offset 0 means no object, but at a later offset the earlier pieces were already
  // found, so the object must end at or before `at`.
  if (read.status == ObjectStatus::absent) {
    return at == 0 ? std::string("it is not there") : "it reads back shorter than written (" + std::to_string(at) +
                                                          " bytes or fewer)";
  }
  return "it could not be read back (" + (read.detail.empty() ? std::string("no reason given") : read.detail) + ")";
}

}  // namespace

std::optional<std::string> readBackMismatch(BackupBackend& backend, const std::string& key, ByteSource& expected) {
  const std::uint64_t total = expected.size();
  Bytes want;
  Bytes got;
  for (std::uint64_t at = 0; at < total;) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, total - at));
    want.resize(length);
    // The source may hand out less than asked for, so the piece is filled before it is compared.
    for (std::size_t filled = 0; filled < length;) {
      const std::size_t n = expected.read(want.data() + filled, length - filled);
      // Raised, not returned as a mismatch: a source that ends early says nothing about the stored
      // object.
      if (n == 0) throw StateError("Byte stream ended after " + std::to_string(at + filled) + " of its announced " +
                                   std::to_string(total) + " bytes");
      filled += n;
    }
    got.resize(length);
    ObjectRead read;
    try {
      read = backend.readRangeInto(key, static_cast<std::int64_t>(at), got);
    } catch (const std::exception& e) {
      read = ObjectRead::failed(e.what());
    }
    if (read.status != ObjectStatus::found) return unreadable(read, at);
    if (std::memcmp(want.data(), got.data(), length) != 0) {
      // The position counts from 0 over the whole object: a difference at index 10 of the second
      // piece is reported as byte 4194314.
      const auto first = std::mismatch(want.begin(), want.end(), got.begin()).first - want.begin();
      return "it reads back different from what was written (from byte " +
             std::to_string(at + static_cast<std::uint64_t>(first)) + ")";
    }
    at += length;
  }
  // Nothing stored past the end.
  ObjectRead beyond;
  try {
    // One byte at offset `total` lies just past the expected end, so finding it proves the object
    // too long.
    beyond = backend.readRange(key, static_cast<std::int64_t>(total), 1);
  } catch (const std::exception& e) {
    beyond = ObjectRead::failed(e.what());
  }
  if (beyond.status == ObjectStatus::found) {
    return "it reads back longer than the " + std::to_string(total) + " bytes written";
  }
  if (beyond.status == ObjectStatus::failed) return unreadable(beyond, total);
  return std::nullopt;
}

// Relies on the opening words that `unreadable` gives a failed read; change both together.
bool readBackFailed(const std::string& mismatch) { return mismatch.starts_with("it could not be read back"); }

// Judges length only, never content. A size known to the backend settles it without a read.
std::optional<std::string> storedLengthMismatch(BackupBackend& backend, const std::string& key, std::int64_t size) {
  if (const std::optional<std::int64_t> known = backend.objectSize(key)) {
    if (*known == size) return std::nullopt;
    return "it is " + std::to_string(*known) + " bytes long, not the " + std::to_string(size) + " bytes written";
  }
  auto readSafely = [&](std::int64_t offset) {
    try {
      return backend.readRange(key, offset, 1);
    } catch (const std::exception& e) {
      return ObjectRead::failed(e.what());
    }
  };
  // For a size of 10, the byte at offset 9 must be found and the one at offset 10 must not.
  if (size > 0) {
    const ObjectRead last = readSafely(size - 1);
    if (last.status == ObjectStatus::absent) return std::string("it is not there as written");
    if (last.status == ObjectStatus::failed) return unreadable(last, 0);
  }
  const ObjectRead beyond = readSafely(size);
  if (beyond.status == ObjectStatus::found) {
    return "it reads back longer than the " + std::to_string(size) + " bytes written";
  }
  // The offset passed on is irrelevant here, since `unreadable` uses it only for an absent object.
  if (beyond.status == ObjectStatus::failed) return unreadable(beyond, 0);
  // An empty object: nothing tells it from none but a whole read.
  if (size == 0 && backend.read(key).status != ObjectStatus::found) return std::string("it is not there as written");
  return std::nullopt;
}

}  // namespace corvane
