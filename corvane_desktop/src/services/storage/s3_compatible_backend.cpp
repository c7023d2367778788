/*
 * Forwards storage calls to one S3Uploader, putting the destination's prefix before each key on
 * the way in; listChecked() takes it off the returned keys again, so callers work with their own
 * keys throughout. Uploads are paced on the way: put() waits once for the whole size, while larger
 * streams are drawn through a LimitedSource. createStream() turns the uploader's three outcomes
 * into a CreateOutcome and hands the two that are not a plain success to settleCreate().
 */
#include "services/storage/s3_compatible_backend.h"

#include "services/storage/key_prefix.h"
#include "services/storage/limited_source.h"
#include "services/storage/storage_log.h"

namespace corvane {

S3CompatibleBackend::S3CompatibleBackend(S3Settings settings, std::optional<std::string> prefix,
                                         std::shared_ptr<HttpTransport> transport, S3UploaderOptions options)
    : uploader_(std::move(settings), std::move(transport), std::move(options)), prefix_(normalisePrefix(prefix)) {}

std::string S3CompatibleBackend::mapKey(const std::string& key) const { return applyPrefix(prefix_, key); }

KeyListing S3CompatibleBackend::listChecked(const std::string& prefix) {
  KeyListing listing = uploader_.listObjectsChecked(mapKey(prefix));
  // Only the keys are rewritten: the completeness flag and the failure detail stay as the uploader
  // set them, so a failed listing still reads as failed.
  listing.keys = stripPrefix(prefix_, std::move(listing.keys));
  return listing;
}

ObjectRead S3CompatibleBackend::read(const std::string& key) { return uploader_.readObject(mapKey(key)); }

ObjectRead S3CompatibleBackend::readRange(const std::string& key, std::int64_t offset, std::int64_t length) {
  return uploader_.readObjectRange(mapKey(key), offset, length);
}

ObjectStart S3CompatibleBackend::readStart(const std::string& key, std::int64_t maxBytes) {
  return uploader_.readObjectStart(mapKey(key), maxBytes);
}

bool S3CompatibleBackend::put(const std::string& key, ByteSpan bytes) {
  awaitUpload(bytes.size());
  return uploader_.putObject(mapKey(key), bytes);
}

bool S3CompatibleBackend::putStream(const std::string& key, ByteSource& source) {
  // A source of exactly the threshold takes this way too, matching putObject(), which splits only
  // above it. The key is passed on without the prefix.
  if (source.size() <= uploader_.multipartThreshold()) return BackupBackend::putStream(key, source);
  LimitedSource paced(source, uploadLimiter(), cancelToken(), uploadMeter());
  return uploader_.putObjectStream(mapKey(key), paced);
}

CreateOutcome S3CompatibleBackend::createStream(const std::string& key, ByteSource& source) {
  LimitedSource paced(source, uploadLimiter(), cancelToken(), uploadMeter());
  switch (uploader_.putObjectStreamIfAbsent(mapKey(key), paced)) {
    case S3Uploader::ConditionalPut::stored:
      return CreateOutcome::created;
    case S3Uploader::ConditionalPut::taken:
      // settleCreate() gets the caller's key and the source itself, not the paced wrapper, so what
      // it reads there is not charged to the upload limiter.
      return settleCreate(key, source, CreateOutcome::taken);
    case S3Uploader::ConditionalPut::refused:
      break;
  }
  return settleCreate(key, source, CreateOutcome::failed);
}

int S3CompatibleBackend::abortUnfinishedUploads(const std::string& prefix,
                                                std::chrono::system_clock::time_point startedBefore) {
  // Cleanup does not fail its caller: an error becomes a log line. The 0 then says nothing about
  // uploads aborted before the error came.
  try {
    return uploader_.abortUploadsStartedBefore(mapKey(prefix), startedBefore);
  } catch (const std::exception& e) {
    logStorage("S3CompatibleBackend: unfinished uploads under '" + prefix + "' not cleaned up: " + e.what());
    return 0;
  }
}

bool S3CompatibleBackend::remove(const std::string& key) { return uploader_.deleteObject(mapKey(key)); }

std::optional<std::string> S3CompatibleBackend::objectVersion(const std::string& key) {
  return uploader_.objectVersion(mapKey(key));
}

}  // namespace corvane
