/*
 * Checks the factory by what it returns or throws: the type and name for each kind, the error
 * messages, the derived Azure address and S3 region, the identities, and the choice of limiter.
 * Most tests only build a backend and question it; the folder test also stores and reads back an
 * object. s3Config supplies complete settings that a case changes by one key, and messageOf turns
 * a refusal into text that can be compared. The fixture has to set the built-in cloud's address
 * before a cloud destination can be built.
 */
#include "services/storage/destination_factory.h"

#include <functional>

#include <gtest/gtest.h>

#include "models/scratch_env_test_fixture.h"
#include "services/storage/azure_blob_backend.h"
#include "services/storage/cloud_backend.h"
#include "services/storage/local_backend.h"
#include "services/storage/s3_compatible_backend.h"
#include "services/storage/unimplemented_backend.h"

namespace corvane {
namespace {

// The address is an environment variable, which belongs to the whole process, so it is set before
// each test and removed after it. A test that needs it absent can unset it itself: removing it
// again in TearDown does no harm.
class DestinationFactoryTest : public testing::ScratchEnvTest {
 protected:
  void SetUp() override {
    // The base is set up first and torn down last, so the variable changes only while the scratch
    // environment stands.
    ScratchEnvTest::SetUp();
    // The built-in bucket's address is an installation setting; nothing listens there.
    ::setenv("CORVANE_CLOUD_ENDPOINT", "http://127.0.0.1:9", 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_CLOUD_ENDPOINT");
    ScratchEnvTest::TearDown();
  }
};

// Keys in extra replace those of the same name and add the rest: {"secret_key", ""} empties the
// secret and leaves the other three values usable, while {"region", "eu-west-3"} adds a fifth key.
Json s3Config(Json extra = Json::object()) {
  Json c{{"endpoint", "http://127.0.0.1:9"}, {"bucket", "bk"}, {"access_key", "AK"}, {"secret_key", "SK"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  return c;
}

// When nothing is thrown, the marker text makes the caller's comparison fail readably. Other
// exception types are not caught and fail the test by themselves.
std::string messageOf(const DestinationConfig& d) {
  try {
    backendForDestination(d);
  } catch (const InvalidArgumentError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST_F(DestinationFactoryTest, EveryKindBecomesItsBackend) {
  auto folder = (scratch() / "dest").string();
  // Both the name and the type are compared because neither is enough: LocalBackend serves Local
  // PC, Network PC and Google Drive alike, and only the name tells them apart. Google Drive has a
  // folder and OneDrive has none, so the two cases cover both branches of driveBackend.
  struct Case {
    DestinationConfig config;
    const char* name;
    std::function<bool(BackupBackend*)> isRightType;
  } cases[] = {
      {DestinationConfig(BackupDestination::cloud), "Corvane Cloud",
       [](BackupBackend* b) { return dynamic_cast<CloudBackend*>(b) != nullptr; }},
      {DestinationConfig(BackupDestination::localPc, folder), "Local PC",
       [](BackupBackend* b) { return dynamic_cast<LocalBackend*>(b) != nullptr; }},
      {DestinationConfig(BackupDestination::networkPc, folder), "Network PC",
       [](BackupBackend* b) { return dynamic_cast<LocalBackend*>(b) != nullptr; }},
      {DestinationConfig(BackupDestination::googleDrive, folder), "Google Drive",
       [](BackupBackend* b) { return dynamic_cast<LocalBackend*>(b) != nullptr; }},
      {DestinationConfig(BackupDestination::oneDrive), "OneDrive",
       [](BackupBackend* b) { return dynamic_cast<UnimplementedBackend*>(b) != nullptr; }},
      {DestinationConfig(BackupDestination::s3Compatible, std::nullopt, s3Config()), "S3-Compatible",
       [](BackupBackend* b) { return dynamic_cast<S3CompatibleBackend*>(b) != nullptr; }},
      {DestinationConfig(BackupDestination::azureBlob, std::nullopt,
                         Json{{"account", "acct"}, {"container", "c"}, {"access_key", "a2V5"}}),
       "Azure Blob", [](BackupBackend* b) { return dynamic_cast<AzureBlobBackend*>(b) != nullptr; }},
  };
  for (const auto& c : cases) {
    auto backend = backendForDestination(c.config);
    EXPECT_EQ(backend->name(), c.name);
    EXPECT_TRUE(c.isRightType(backend.get())) << c.name;
  }
}

TEST_F(DestinationFactoryTest, TheCloudKindNeedsAnInstallationEndpoint) {
  ::unsetenv("CORVANE_CLOUD_ENDPOINT");
  // If the build succeeds, ADD_FAILURE marks the test as failed; without it a missing error would
  // pass unnoticed.
  try {
    backendForDestination(DestinationConfig(BackupDestination::cloud));
    ADD_FAILURE() << "a cloud destination without an address was built";
  } catch (const InvalidArgumentError& e) {
    // Said in words, with what to set; no argument name in brackets.
    EXPECT_EQ(std::string(e.what()), kBuiltInCloudHasNoAddress);
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this sentence. This pins the wording itself, which comparing with the constant alone
    // would not.
    EXPECT_EQ(std::string(e.what()).rfind("The built-in cloud storage has no address on this machine.", 0), 0u);
    EXPECT_EQ(std::string(e.what()).find("Invalid argument"), std::string::npos);
  }
}

TEST_F(DestinationFactoryTest, IncompleteDestinationsFailWithTheirMessages) {
  // Absent and empty values must give the same message, so Local PC is tried both ways. The S3
  // case without settings goes through the empty object of settingsOf, and the one with an empty
  // secret_key shows that a key being there is not enough.
  struct Case {
    DestinationConfig config;
    const char* message;
  } cases[] = {
      {DestinationConfig(BackupDestination::localPc), "Local PC destination requires a folder path"},
      {DestinationConfig(BackupDestination::localPc, ""), "Local PC destination requires a folder path"},
      {DestinationConfig(BackupDestination::networkPc), "Network PC destination requires a share path"},
      {DestinationConfig(BackupDestination::s3Compatible),
       "S3-Compatible destination requires endpoint, bucket, access_key, secret_key in cloud_config"},
      {DestinationConfig(BackupDestination::s3Compatible, std::nullopt, s3Config({{"secret_key", ""}})),
       "S3-Compatible destination requires endpoint, bucket, access_key, secret_key in cloud_config"},
      {DestinationConfig(BackupDestination::azureBlob, std::nullopt, Json{{"account", "a"}, {"container", "c"}}),
       "Azure Blob destination requires account, container, access_key in cloud_config"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(c.config), c.message);
  // A setting that is not text is a type error naming the key.
  auto typed = messageOf(DestinationConfig(BackupDestination::s3Compatible, std::nullopt, s3Config({{"bucket", 7}})));
  EXPECT_NE(typed.find("bucket"), std::string::npos) << typed;
}

// Every reader of an Azure destination (backups, restore listings, key
// rotation) builds it here: a Blob service address in its settings is the
// one they all talk to, else the account's public endpoint.
TEST_F(DestinationFactoryTest, AzureTalksToTheServiceAddressOfItsSettings) {
  struct Case {
    std::optional<std::string> endpoint;
    std::string base;
  } cases[] = {
      {std::nullopt, "https://acct.blob.core.windows.net"},
      {"", "https://acct.blob.core.windows.net"},
      {"http://127.0.0.1:10000/acct", "http://127.0.0.1:10000/acct"},
  };
  for (const Case& c : cases) {
    Json settings{{"account", "acct"}, {"container", "c"}, {"access_key", "a2V5"}, {"prefix", "p"}};
    if (c.endpoint) settings[kAzureBlobEndpointKey] = *c.endpoint;
    auto backend = backendForDestination(DestinationConfig(BackupDestination::azureBlob, std::nullopt, settings));
    // A cast to a reference throws std::bad_cast on the wrong type, so a mistake fails the test
    // rather than reading through a null pointer.
    const AzureBlobUploader& uploader = dynamic_cast<AzureBlobBackend&>(*backend).uploader();
    EXPECT_EQ(uploader.baseAddress(), c.base) << c.endpoint.value_or("(none)");
    EXPECT_EQ(uploader.prefix(), "p");
  }
}

TEST_F(DestinationFactoryTest, S3RegionAndPrefix) {
  auto regionOf = [](Json extra) {
    auto b = backendForDestination(DestinationConfig(BackupDestination::s3Compatible, std::nullopt, s3Config(extra)));
    return dynamic_cast<S3CompatibleBackend&>(*b).uploader().region();
  };
  EXPECT_EQ(regionOf(Json::object()), "us-east-1");
  // Two spaces are not empty, so this case reaches the isBlank test and not just the check for an
  // absent region.
  EXPECT_EQ(regionOf({{"region", "  "}}), "us-east-1");
  EXPECT_EQ(regionOf({{"region", "eu-west-3"}}), "eu-west-3");
  auto b = backendForDestination(
      DestinationConfig(BackupDestination::s3Compatible, std::nullopt, s3Config({{"prefix", "/team/backups/"}})));
  // Only the presence of the prefix is checked here, not the form in which it is kept.
  EXPECT_TRUE(dynamic_cast<S3CompatibleBackend&>(*b).prefix().has_value());
}

// What is kept per destination (the manifest references cache) is named by
// the backend's identity: two buckets or containers of one set, or one
// bucket under two prefixes, are two destinations; the secret is never part
// of it.
TEST_F(DestinationFactoryTest, EachBucketAndContainerIsADestinationOfItsOwn) {
  auto identityOf = [](BackupDestination kind, Json settings) {
    return backendForDestination(DestinationConfig(kind, std::nullopt, settings))->identity();
  };
  // The account and key stay fixed, so a difference between two identities can come only from the
  // container or the prefix.
  auto azure = [](const char* container, const char* prefix) {
    return Json{{"account", "acct"}, {"container", container}, {"access_key", "c2EagyO6ZUrhjF=="}, {"prefix", prefix}};
  };
  const std::string s3 = identityOf(BackupDestination::s3Compatible, s3Config());
  // Two backends built separately from equal settings must agree, or what was kept under the
  // identity would not be found by the next one. The lines after it change one setting at a time
  // against this baseline.
  EXPECT_EQ(s3, identityOf(BackupDestination::s3Compatible, s3Config()));
  EXPECT_NE(s3, identityOf(BackupDestination::s3Compatible, s3Config({{"bucket", "other"}})));
  EXPECT_NE(s3, identityOf(BackupDestination::s3Compatible, s3Config({{"prefix", "team"}})));
  EXPECT_NE(s3, identityOf(BackupDestination::s3Compatible, s3Config({{"endpoint", "http://127.0.0.1:10"}})));
  // "SK" is the secret_key value from s3Config; finding it in the identity would mean that the
  // secret is written wherever the identity is.
  EXPECT_EQ(s3.find("SK"), std::string::npos);
  const std::string az = identityOf(BackupDestination::azureBlob, azure("c", "p"));
  EXPECT_EQ(az, identityOf(BackupDestination::azureBlob, azure("c", "p")));
  EXPECT_NE(az, identityOf(BackupDestination::azureBlob, azure("d", "p")));
  EXPECT_NE(az, identityOf(BackupDestination::azureBlob, azure("c", "q")));
  EXPECT_EQ(az.find("c2EagyO6ZUrhjF=="), std::string::npos);
  EXPECT_NE(az, s3);
}

TEST_F(DestinationFactoryTest, FolderKindsStoreUnderTheirFolderAndDrivesWithoutOneRefuse) {
  auto folder = scratch() / "drive";
  auto drive = backendForDestination(DestinationConfig(BackupDestination::googleDrive, folder.string()));
  // An ASSERT, because the checks below mean nothing if the object was not stored.
  ASSERT_TRUE(drive->put("users/u/sets/s/manifests/1.json", toBytes("{}")));
  // Looks at the disk directly instead of trusting get: each "/" in the key must have become a
  // folder level under the destination's folder.
  EXPECT_TRUE(std::filesystem::exists(folder / "users" / "u" / "sets" / "s" / "manifests" / "1.json"));
  EXPECT_EQ(drive->get("users/u/sets/s/manifests/1.json"), toBytes("{}"));

  auto none = backendForDestination(DestinationConfig(BackupDestination::googleDrive));
  EXPECT_TRUE(none->list("").empty());
  try {
    none->get("k");
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_EQ(e.message(), "Google Drive backend not yet implemented.");
  }
  try {
    none->put("k", toBytes("x"));
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_EQ(e.message(), "Google Drive backend not yet implemented. OAuth setup required.");
  }
}

TEST_F(DestinationFactoryTest, LimitersFollowTheSetThenTheApplication) {
  // A limit of 0 is present but not above 0, so the choice passes to the application's value.
  BackupSet unlimited({.id = "s", .name = "s", .bandwidthLimitKbps = 0});
  auto app = resolveUploadLimiter(unlimited, 10);
  ASSERT_TRUE(app);
  // The rate is in bytes per second: 10 Mbps is 10,000,000 bits, divided by 8 gives 1,250,000.
  EXPECT_EQ(app->rate(), 1250000);
  EXPECT_FALSE(resolveUploadLimiter(unlimited, 0));
  EXPECT_FALSE(backendFor(unlimited)->uploadLimiter());

  BackupSet limited({.id = "s", .name = "s",
                     .destinations = {DestinationConfig(BackupDestination::localPc, scratch().string())},
                     .bandwidthLimitKbps = 800});
  // 800 Kbps is 800,000 bits, or 100,000 bytes per second. The application's 10 Mbps is offered as
  // well and must be ignored.
  EXPECT_EQ(resolveUploadLimiter(limited, 10)->rate(), 100000);
  ASSERT_TRUE(backendFor(limited)->uploadLimiter());
  EXPECT_EQ(backendFor(limited)->uploadLimiter()->rate(), 100000);

  auto limiter = RateLimiter::fromMbps(5);
  // Comparing the pointers proves that the backend holds this very limiter and not another with
  // the same rate. The argument is a copy of the pointer, so limiter is still set for the next
  // check.
  EXPECT_EQ(backendForDestination(DestinationConfig(BackupDestination::localPc, "/x"), limiter)->uploadLimiter(),
            limiter);
  EXPECT_FALSE(backendForDestination(DestinationConfig(BackupDestination::oneDrive), limiter)->uploadLimiter());
}

}  // namespace
}  // namespace corvane
