/*
 * Carries out a backup destination's operations by handing them to one Azure uploader. Callers
 * pass keys without the destination's prefix: the uploader adds it to each request, and listing
 * takes it off again. Uploads are also paced here, either by one wait for the whole object or by a
 * wrapper around the source that the uploader reads from.
 */
#include "services/storage/azure_blob_backend.h"

#include "services/storage/key_prefix.h"
#include "services/storage/limited_source.h"

namespace corvane {

AzureBlobBackend::AzureBlobBackend(AzureBlobSettings settings, std::shared_ptr<HttpTransport> transport,
                                   AzureBlobUploaderOptions options)
    : uploader_(std::move(settings), std::move(transport), std::move(options)) {}

KeyListing AzureBlobBackend::listChecked(const std::string& prefix) {
  KeyListing listing = uploader_.listObjectsChecked(prefix);
  // With prefix "set1", the listed name "set1/a.bak" becomes "a.bak". An incomplete listing keeps
  // its failure details.
  if (!uploader_.prefix().empty()) listing.keys = stripPrefix(uploader_.prefix(), std::move(listing.keys));
  return listing;
}

ObjectRead AzureBlobBackend::read(const std::string& key) { return uploader_.readObject(key); }

ObjectRead AzureBlobBackend::readRange(const std::string& key, std::int64_t offset, std::int64_t length) {
  return uploader_.readObjectRange(key, offset, length);
}

ObjectStart AzureBlobBackend::readStart(const std::string& key, std::int64_t maxBytes) {
  return uploader_.readObjectStart(key, maxBytes);
}

bool AzureBlobBackend::put(const std::string& key, ByteSpan bytes) {
  awaitUpload(bytes.size());
  return uploader_.putObject(key, bytes);
}

bool AzureBlobBackend::putStream(const std::string& key, ByteSource& source) {
  // An object of exactly the threshold still goes in one request, matching the uploader's own
  // "greater than" test.
  if (source.size() <= uploader_.blockThreshold()) return BackupBackend::putStream(key, source);
  LimitedSource paced(source, uploadLimiter(), cancelToken(), uploadMeter());
  return uploader_.putObjectStream(key, paced);
}

CreateOutcome AzureBlobBackend::createStream(const std::string& key, ByteSource& source) {
  // Wrapped whatever the size, because small objects do not pass through put and its wait here.
  LimitedSource paced(source, uploadLimiter(), cancelToken(), uploadMeter());
  switch (uploader_.putObjectStreamIfAbsent(key, paced)) {
    case AzureBlobUploader::ConditionalPut::stored:
      return CreateOutcome::created;
    case AzureBlobUploader::ConditionalPut::taken:
      return settleCreate(key, source, CreateOutcome::taken);
    case AzureBlobUploader::ConditionalPut::refused:
      break;
  }
  // Only a refused put gets here. Like taken, it goes through settleCreate before the caller gets
  // an outcome.
  return settleCreate(key, source, CreateOutcome::failed);
}

bool AzureBlobBackend::remove(const std::string& key) { return uploader_.deleteObject(key); }

std::optional<std::string> AzureBlobBackend::objectVersion(const std::string& key) {
  return uploader_.objectVersion(key);
}

}  // namespace corvane
