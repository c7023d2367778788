#pragma once
// CloudBackend: the built-in cloud destination, an S3-compatible bucket of
// the service reached without a key prefix. Its endpoint, region, bucket and
// key pair are settings (S3Config::builtInSettings), never constants here.
// Same answers and threading as S3CompatibleBackend.

#include "services/storage/s3_compatible_backend.h"

namespace corvane {

class CloudBackend : public S3CompatibleBackend {
 public:
  explicit CloudBackend(S3Settings settings, std::shared_ptr<HttpTransport> transport = defaultHttpTransport(),
                        S3UploaderOptions options = {})
      : S3CompatibleBackend(std::move(settings), std::nullopt, std::move(transport), std::move(options)) {}

  std::string name() const override { return "Corvane Cloud"; }
};

// What a run, a test or a listing of the built-in cloud says when this
// machine has no address for it: in words, with what to set.
inline constexpr const char* kBuiltInCloudHasNoAddress =
    "The built-in cloud storage has no address on this machine. Set CORVANE_CLOUD_ENDPOINT to the address of an "
    "S3-compatible service, with CORVANE_CLOUD_ACCESS_KEY and CORVANE_CLOUD_SECRET_KEY (and CORVANE_CLOUD_BUCKET "
    "when the bucket is not \"cvbucket\"), for the window and the background service, or choose another "
    "destination for this set.";

// The built-in cloud bucket's settings. Build-time defaults (CMake cache
// variables CORVANE_CLOUD_ENDPOINT, CORVANE_CLOUD_REGION, CORVANE_CLOUD_BUCKET)
// are overridden by the environment variables of the same names; the key
// pair comes only from CORVANE_CLOUD_ACCESS_KEY and CORVANE_CLOUD_SECRET_KEY.
struct S3Config {
  static S3Settings builtInSettings();
  // A new uploader with the built-in settings. Raises InvalidArgumentError
  // with kBuiltInCloudHasNoAddress when no endpoint is configured.
  static S3Uploader uploader(std::shared_ptr<HttpTransport> transport = defaultHttpTransport());
};

}  // namespace corvane
