/*
 * Gathers the built-in bucket's settings from the environment, with build-time fallbacks, and
 * makes an uploader from them. The environment is read anew on each call.
 */
#include "services/storage/cloud_backend.h"

#include <cstdlib>

#ifndef CORVANE_CLOUD_ENDPOINT_DEFAULT
#define CORVANE_CLOUD_ENDPOINT_DEFAULT ""
#endif
#ifndef CORVANE_CLOUD_REGION_DEFAULT
#define CORVANE_CLOUD_REGION_DEFAULT "us-east-1"
#endif
#ifndef CORVANE_CLOUD_BUCKET_DEFAULT
#define CORVANE_CLOUD_BUCKET_DEFAULT "cvbucket"
#endif

namespace corvane {

namespace {

std::string setting(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // A variable set to the empty string counts as unset, so it cannot blank out a build-time
  // default.
  return value && *value ? std::string(value) : std::string(fallback);
}

}  // namespace

S3Settings S3Config::builtInSettings() {
  S3Settings settings;
  settings.endpoint = setting("CORVANE_CLOUD_ENDPOINT", CORVANE_CLOUD_ENDPOINT_DEFAULT);
  settings.region = setting("CORVANE_CLOUD_REGION", CORVANE_CLOUD_REGION_DEFAULT);
  settings.bucket = setting("CORVANE_CLOUD_BUCKET", CORVANE_CLOUD_BUCKET_DEFAULT);
  settings.accessKey = setting("CORVANE_CLOUD_ACCESS_KEY", "");
  settings.secretKey = setting("CORVANE_CLOUD_SECRET_KEY", "");
  return settings;
}

S3Uploader S3Config::uploader(std::shared_ptr<HttpTransport> transport) {
  S3Settings settings = builtInSettings();
  // Only the endpoint is checked; a missing key pair goes on to the uploader as empty strings.
  if (settings.endpoint.empty()) {
    throw InvalidArgumentError(kBuiltInCloudHasNoAddress);
  }
  return S3Uploader(std::move(settings), std::move(transport));
}

}  // namespace corvane
