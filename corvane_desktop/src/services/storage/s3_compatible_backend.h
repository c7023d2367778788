#pragma once
// S3CompatibleBackend: a destination in the user's own S3-compatible bucket,
// every key stored under an optional prefix ("<prefix>/K"). CloudBackend is
// the same over the built-in cloud bucket, without a prefix.
//
// put waits on the upload limiter for the whole object, then PUTs it (a
// multipart upload above the uploader's threshold). putStream collects
// objects up to that threshold in memory and puts them as one request; a
// larger stream goes up part by part, paced per piece, never whole in memory.
// Thread-safe; see S3Uploader for answers and failures.

#include "services/storage/backup_backend.h"
#include "services/storage/s3_uploader.h"

namespace corvane {

class S3CompatibleBackend : public BackupBackend {
 public:
  S3CompatibleBackend(S3Settings settings, std::optional<std::string> prefix,
                      std::shared_ptr<HttpTransport> transport = defaultHttpTransport(), S3UploaderOptions options = {});

  std::string name() const override { return "S3-Compatible"; }
  // The service, bucket and prefix: two buckets of one set keep apart what
  // is kept per destination (the manifest references cache).
  std::string identity() const override {
    return "s3:" + uploader_.endpoint() + "/" + uploader_.bucket() + "/" + prefix_.value_or("");
  }
  KeyListing listChecked(const std::string& prefix) override;
  ObjectRead read(const std::string& key) override;
  ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length) override;
  // One ranged GET of the head, whatever the object's length.
  ObjectStart readStart(const std::string& key, std::int64_t maxBytes) override;
  bool put(const std::string& key, ByteSpan bytes) override;
  bool putStream(const std::string& key, ByteSource& source) override;
  CreateOutcome createStream(const std::string& key, ByteSource& source) override;
  int abortUnfinishedUploads(const std::string& prefix, std::chrono::system_clock::time_point startedBefore) override;
  bool remove(const std::string& key) override;
  // The ETag and length a HEAD of the object answers (versionFromHead).
  std::optional<std::string> objectVersion(const std::string& key) override;

  const S3Uploader& uploader() const { return uploader_; }
  const std::optional<std::string>& prefix() const { return prefix_; }

 protected:
  std::string mapKey(const std::string& key) const;

 private:
  S3Uploader uploader_;
  std::optional<std::string> prefix_;
};

}  // namespace corvane
