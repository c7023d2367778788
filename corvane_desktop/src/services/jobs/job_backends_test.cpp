/*
 * Checks which service address an Azure destination's backend ends up with, and that missing
 * settings are refused. Each test builds a config from JSON, passes it to buildDestinationBackend
 * and looks at the uploader behind the result or at the error raised.
 */
#include "services/jobs/job_backends.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "services/storage/azure_blob_backend.h"

namespace corvane {
namespace {

// The reference points into the backend, so the caller's shared_ptr must outlive it. A backend of
// another type raises StateError, which fails the test with its name.
const AzureBlobBackend& asAzure(const std::shared_ptr<BackupBackend>& backend) {
  auto* azure = dynamic_cast<AzureBlobBackend*>(backend.get());
  if (!azure) throw StateError("not an Azure Blob backend: " + backend->name());
  return *azure;
}

DestinationConfig azure(Json settings) {
  return DestinationConfig(BackupDestination::azureBlob, std::nullopt, std::move(settings));
}

TEST(JobBackends, AzureWithAServiceAddressTalksToIt) {
  auto backend = buildDestinationBackend(azure(Json{{"account", "devstoreaccount1"},
                                                    {"container", "c"},
                                                    {"access_key", "a2V5"},
                                                    {"prefix", "p"},
                                                    {kAzureBlobEndpointKey, "http://127.0.0.1:10000/devstoreaccount1/"}}));
  const AzureBlobUploader& uploader = asAzure(backend).uploader();
  // The setting's trailing slash is gone from the base address.
  EXPECT_EQ(uploader.baseAddress(), "http://127.0.0.1:10000/devstoreaccount1");
  EXPECT_EQ(uploader.prefix(), "p");
}

TEST(JobBackends, AzureWithoutAServiceAddressUsesTheAccountsEndpoint) {
  auto backend = buildDestinationBackend(
      azure(Json{{"account", "acct"}, {"container", "c"}, {"access_key", "a2V5"}, {kAzureBlobEndpointKey, ""}}));
  EXPECT_EQ(asAzure(backend).uploader().baseAddress(), "https://acct.blob.core.windows.net");
}

TEST(JobBackends, AzureWithAServiceAddressStillNeedsEveryRequiredSetting) {
  // Each entry falls short in one setting: account, container, then access_key.
  const Json incomplete[] = {
      Json{{"container", "c"}, {"access_key", "a2V5"}},
      Json{{"account", "a"}, {"access_key", "a2V5"}},
      Json{{"account", "a"}, {"container", "c"}, {"access_key", ""}},
  };
  // Taken by value, since the loop adds the endpoint to entries that are const.
  for (Json settings : incomplete) {
    settings[kAzureBlobEndpointKey] = "http://127.0.0.1:10000/a";
    try {
      buildDestinationBackend(azure(settings));
      // Reached only when nothing was thrown.
      ADD_FAILURE() << settings.dump();
    } catch (const InvalidArgumentError& e) {
      EXPECT_STREQ(e.what(), "Azure Blob destination requires account, container, access_key in cloud_config");
    }
  }
}

}  // namespace
}  // namespace corvane
