/*
 * Supplies the default behaviour shared by storage destinations, built on a few primitives such as
 * listChecked, read and put. Ranged reads fall back to reading the whole object, streams to
 * reading everything into memory, and the create calls all lead to createStream, which probes the
 * key before storing. Reads carry a status that keeps an absent object apart from a failed read,
 * and the wrappers turn that into optionals or exceptions. After an unclear create, settleCreate
 * compares the stored object with the source to decide whose it is. Cancellation, rate limit and
 * progress meter meet in awaitUpload.
 */
#include "services/storage/backup_backend.h"

#include <algorithm>
#include <thread>

#include "services/storage/file_source.h"
#include "services/storage/listing_pages.h"
#include "services/storage/read_back.h"
#include "services/storage/storage_log.h"

namespace corvane {

// A failed listing looks like an empty one here, and keys already collected are dropped. Code that
// acts on missing keys needs listChecked or listWhole.
std::vector<std::string> BackupBackend::list(const std::string& prefix) {
  KeyListing listing = listChecked(prefix);
  if (!listing.complete) {
    logStorage(name() + ": listing of '" + prefix + "' failed, reporting no keys: " + listing.detail);
    return {};
  }
  return std::move(listing.keys);
}

KeyListing BackupBackend::listGuarded(const std::string& prefix) {
  try {
    return listChecked(prefix);
  } catch (const std::exception& e) {
    // The exception is kept beside its text, so a caller can still rethrow the original type.
    return KeyListing{.complete = false, .keys = {}, .detail = e.what(), .error = std::current_exception()};
  }
}

// Returns the full listing or throws, so an empty result really means no keys were found.
std::vector<std::string> BackupBackend::listWhole(const std::string& prefix) {
  KeyListing listing = listChecked(prefix);
  if (!listing.complete) {
    std::string detail = listing.detail;
    // Some failures carry only an exception; rethrowing it is the way to get at its text.
    if (detail.empty() && listing.error) {
      try {
        std::rethrow_exception(listing.error);
      } catch (const std::exception& e) {
        detail = e.what();
      } catch (...) {
      }
    }
    throw StorageError(name() + ": the listing of '" + prefix + "' failed: " +
                       (detail.empty() ? std::string("no reason given") : detail));
  }
  // A complete listing is refused as well if it holds a key outside the prefix, since callers rely
  // on each key lying below it.
  if (std::optional<std::string> foreign = keyOutsidePrefixText(listing.keys, prefix, name())) {
    throw StorageError(*foreign);
  }
  return std::move(listing.keys);
}

std::optional<Bytes> BackupBackend::get(const std::string& key) {
  return bytesOrAbsent(read(key), name() + ": read of '" + key + "'");
}

std::optional<Bytes> BackupBackend::getRange(const std::string& key, std::int64_t offset, std::int64_t length) {
  // Nothing is asked of the destination here, so an empty range of a missing key also gives empty
  // bytes and not nullopt.
  if (length < 1) return Bytes{};
  return bytesOrAbsent(readRange(key, offset, length), name() + ": ranged read of '" + key + "'");
}

// Fallback that reads the whole object and cuts the range out. A range running past the end is
// absent, not shortened: with 100 bytes, offset 95 and length 10, 10 > 100 - 95.
ObjectRead BackupBackend::readRange(const std::string& key, std::int64_t offset, std::int64_t length) {
  if (length < 1) return ObjectRead::found({});
  if (offset < 0) return ObjectRead::absent();
  ObjectRead whole = read(key);
  if (whole.status != ObjectStatus::found) return whole;
  const auto size = static_cast<std::int64_t>(whole.bytes.size());
  // Testing the offset first keeps size - offset from going negative, and subtracting avoids the
  // overflow that offset + length could cause.
  if (offset > size || length > size - offset) return ObjectRead::absent();
  auto begin = whole.bytes.begin() + offset;
  return ObjectRead::found(Bytes(begin, begin + length));
}

// On success the bytes are in the caller's buffer and the returned read is empty. The buffer is
// written only once the full length has arrived.
ObjectRead BackupBackend::readRangeInto(const std::string& key, std::int64_t offset, std::span<std::uint8_t> out) {
  if (out.empty()) return ObjectRead::found({});
  ObjectRead read = readRange(key, offset, static_cast<std::int64_t>(out.size()));
  if (read.status != ObjectStatus::found) return read;
  if (read.bytes.size() != out.size()) return ObjectRead::absent();
  std::copy(read.bytes.begin(), read.bytes.end(), out.begin());
  return ObjectRead::found({});
}

// May return more than maxBytes: when the size is unknown or fits the limit, the whole object is
// read. The whole flag means something only if the read's status is found.
ObjectStart BackupBackend::readStart(const std::string& key, std::int64_t maxBytes) {
  if (maxBytes < 1) return {ObjectRead::found({}), false};
  if (const std::optional<std::int64_t> size = objectSize(key); size && *size > maxBytes) {
    ObjectRead head = readRange(key, 0, maxBytes);
    // Absent: cut short or removed since its size was taken; read as it is now.
    if (head.status != ObjectStatus::absent) return {std::move(head), false};
  }
  ObjectRead whole = read(key);
  return {std::move(whole), true};
}

bool BackupBackend::putStream(const std::string& key, ByteSource& source) {
  Bytes all = readAll(source);
  return put(key, all);
}


bool BackupBackend::putFile(const std::string& key, const std::filesystem::path& path, std::uint64_t size) {
  // The optional lets the source be opened inside the try and used after it. Only a failure to
  // open is caught here; an error while streaming goes on to the caller.
  std::optional<FileSource> source;
  try {
    source.emplace(path, size);
  } catch (const std::exception& e) {
    logStorage(name() + ": cannot read '" + path.string() + "' to store '" + key + "': " + e.what());
    return false;
  }
  return putStream(key, *source);
}

std::optional<std::filesystem::path> BackupBackend::stagingPathFor(const std::string&) { return std::nullopt; }

CreateOutcome BackupBackend::createStream(const std::string& key, ByteSource& source) {
  const ObjectRead probe = readRange(key, 0, 1);
  if (probe.status == ObjectStatus::found) return CreateOutcome::taken;
  // An unanswered probe must not count as a free key, because putStream could then replace an
  // existing object.
  if (probe.status == ObjectStatus::failed) {
    logStorage(name() + ": cannot tell whether '" + key + "' exists, not storing it: " + probe.detail);
    return CreateOutcome::failed;
  }
  return putStream(key, source) ? CreateOutcome::created : CreateOutcome::failed;
}

int BackupBackend::abortUnfinishedUploads(const std::string&, std::chrono::system_clock::time_point) { return 0; }

CreateOutcome BackupBackend::create(const std::string& key, ByteSpan bytes) {
  SpanSource source(bytes);
  return createStream(key, source);
}

CreateOutcome BackupBackend::createFile(const std::string& key, const std::filesystem::path& path,
                                        std::uint64_t size) {
  std::optional<FileSource> source;
  try {
    source.emplace(path, size);
  } catch (const std::exception& e) {
    logStorage(name() + ": cannot read '" + path.string() + "' to store '" + key + "': " + e.what());
    return CreateOutcome::failed;
  }
  return createStream(key, *source);
}

// Settles a create that ended as taken or failed although its bytes may have arrived, for example
// when the answer was lost and a retry found the key occupied. The source must hold the same bytes
// as were sent.
CreateOutcome BackupBackend::settleCreate(const std::string& key, ByteSource& source, CreateOutcome outcome) {
  if (outcome == CreateOutcome::created) return outcome;
  // The upload has consumed the source, and without a second pass over it there is nothing to
  // compare, so the outcome stands.
  if (!source.rewind()) {
    if (outcome == CreateOutcome::taken) {
      logStorage(name() + ": '" + key + "' is taken, and the bytes sent cannot be read again to tell whether it is "
                 "this write");
    }
    return outcome;
  }
  // A read back that failed says nothing of whose the object is: it is read
  // again, as often as a read is, and only bytes that differ from what this
  // write sent (or an object that is not there) are another writer's.
  std::optional<std::string> mismatch;
  for (int attempt = 1;; ++attempt) {
    bool unread = false;
    try {
      mismatch = readBackMismatch(*this, key, source);
      unread = mismatch && readBackFailed(*mismatch);
    } catch (const std::exception& e) {
      mismatch = e.what();
      unread = true;
    }
    if (!unread) break;
    // The rewind runs only while attempts remain, and each new comparison needs it because the
    // last one moved the source.
    if (attempt == kSettleReads || !source.rewind()) {
      logStorage(name() + ": cannot tell whether '" + key + "' holds this write, its read back failed " +
                 std::to_string(attempt) + " times: " + *mismatch);
      noteWriteFailure("'" + key + "' may hold this write, but " + *mismatch);
      // Even an outcome of taken becomes failed here, since nobody has shown that the object is
      // another writer's.
      return CreateOutcome::failed;
    }
    logStorage(name() + ": the read back of '" + key + "' failed (" + *mismatch + "); reading it again");
    // The pause grows with the attempt: one unit after the first failed read, two after the
    // second.
    std::this_thread::sleep_for(kSettleReadPause * attempt);
  }
  // The object was read and differs, or is not there, so the original outcome holds.
  if (mismatch) {
    if (outcome == CreateOutcome::taken) logStorage(name() + ": '" + key + "' is another writer's: " + *mismatch);
    return outcome;
  }
  logStorage(name() + ": '" + key + "' holds exactly the bytes this write sent (its answer was lost on the way); "
             "taken as stored");
  return CreateOutcome::created;
}

std::optional<std::string> BackupBackend::objectVersion(const std::string&) { return std::nullopt; }

std::optional<std::int64_t> BackupBackend::objectSize(const std::string&) { return std::nullopt; }

// Cancellation is checked before waiting, and the limiter gets the token too, so a long wait can
// end early. The meter comes last, so bytes are not counted until the limiter has let them
// through.
void BackupBackend::awaitUpload(std::uint64_t bytes) const {
  throwIfCancelled(cancelToken_);
  if (uploadLimiter_) uploadLimiter_->acquire(static_cast<std::int64_t>(bytes), cancelToken_);
  if (uploadMeter_) uploadMeter_->add(bytes);
}

}  // namespace corvane
