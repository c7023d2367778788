#pragma once
// AzureBlobBackend: a destination in one container of an Azure Storage
// account, keys stored as block blobs under the uploader's optional prefix.
// put waits on the upload limiter for the whole object; putStream collects
// objects up to the block threshold and puts them in one request, and sends
// larger ones block by block, paced per piece. list returns keys relative to
// the destination root (the prefix removed). Thread-safe.

#include "services/storage/azure_blob_uploader.h"
#include "services/storage/backup_backend.h"

namespace corvane {

class AzureBlobBackend : public BackupBackend {
 public:
  explicit AzureBlobBackend(AzureBlobSettings settings,
                            std::shared_ptr<HttpTransport> transport = defaultHttpTransport(),
                            AzureBlobUploaderOptions options = {});

  std::string name() const override { return "Azure Blob"; }
  // The service, container and prefix (never the key): two containers of
  // one set keep apart what is kept per destination.
  std::string identity() const override { return "azure:" + uploader_.describe() + "/" + uploader_.prefix(); }
  KeyListing listChecked(const std::string& prefix) override;
  ObjectRead read(const std::string& key) override;
  ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length) override;
  // One ranged GET of the head, whatever the object's length.
  ObjectStart readStart(const std::string& key, std::int64_t maxBytes) override;
  bool put(const std::string& key, ByteSpan bytes) override;
  bool putStream(const std::string& key, ByteSource& source) override;
  CreateOutcome createStream(const std::string& key, ByteSource& source) override;
  bool remove(const std::string& key) override;
  // The ETag and length a HEAD of the object answers (versionFromHead).
  std::optional<std::string> objectVersion(const std::string& key) override;

  const AzureBlobUploader& uploader() const { return uploader_; }

 private:
  AzureBlobUploader uploader_;
};

}  // namespace corvane
