#include "services/storage/backup_backend.h"

#include "services/storage/storage_log.h"

namespace corvane {

std::vector<std::string> BackupBackend::list(const std::string& prefix) {
  KeyListing listing = listChecked(prefix);
  if (!listing.complete) {
    logStorage(name() + ": listing of '" + prefix + "' failed, reporting no keys: " + listing.detail);
    return {};
  }
  return std::move(listing.keys);
}

std::optional<Bytes> BackupBackend::get(const std::string& key) {
  return bytesOrAbsent(read(key), name() + ": read of '" + key + "'");
}

std::optional<Bytes> BackupBackend::getRange(const std::string& key, std::int64_t offset, std::int64_t length) {
  if (length < 1) return Bytes{};
  return bytesOrAbsent(readRange(key, offset, length), name() + ": ranged read of '" + key + "'");
}

ObjectRead BackupBackend::readRange(const std::string& key, std::int64_t offset, std::int64_t length) {
  if (length < 1) return ObjectRead::found({});
  if (offset < 0) return ObjectRead::absent();
  ObjectRead whole = read(key);
  if (whole.status != ObjectStatus::found) return whole;
  const auto size = static_cast<std::int64_t>(whole.bytes.size());
  if (offset > size || length > size - offset) return ObjectRead::absent();
  auto begin = whole.bytes.begin() + offset;
  return ObjectRead::found(Bytes(begin, begin + length));
}

bool BackupBackend::putStream(const std::string& key, ByteSource& source) {
  Bytes all = readAll(source);
  return put(key, all);
}

void BackupBackend::awaitUpload(std::uint64_t bytes) const {
  if (uploadLimiter_) uploadLimiter_->acquire(static_cast<std::int64_t>(bytes));
}

}  // namespace corvane
