/*
 * Pins down how destinations are named, read, written, validated, compared and printed. The stored
 * ids and the JSON text are checked as exact strings, because data already written depends on them
 * and a changed spelling would read back as cloud. Most tests walk a table of cases, so a new kind
 * or rule usually means a new row. Reading and validity are tested apart, since fromJson accepts
 * destinations that isValid then rejects.
 */
#include "models/destination_config.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "models/scratch_env_test_fixture.h"

namespace corvane {
namespace {

using DestinationConfigTest = testing::ScratchEnvTest;

TEST_F(DestinationConfigTest, KindsHaveStoredIdsLabelsAndFallBackToCloud) {
  struct Case {
    BackupDestination kind;
    const char* id;
    const char* label;
    const char* text;
  } cases[] = {
      {BackupDestination::cloud, "cloud", "Corvane Cloud", "BackupDestination.cloud"},
      {BackupDestination::localPc, "local_pc", "Local PC", "BackupDestination.localPc"},
      {BackupDestination::networkPc, "network_pc", "Network PC", "BackupDestination.networkPc"},
      {BackupDestination::googleDrive, "google_drive", "Google Drive", "BackupDestination.googleDrive"},
      {BackupDestination::oneDrive, "one_drive", "OneDrive", "BackupDestination.oneDrive"},
      {BackupDestination::s3Compatible, "s3_compat", "S3-Compatible Storage", "BackupDestination.s3Compatible"},
      {BackupDestination::azureBlob, "azure_blob", "Azure Blob Storage", "BackupDestination.azureBlob"},
  };
  // The rows must stand in the order destinationIndex numbers the kinds, from cloud at 0 to
  // azureBlob at 6; a row put elsewhere shifts the expected number of those after it.
  int index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(destinationIndex(c.kind), index++);
    EXPECT_EQ(destinationStoredId(c.kind), c.id);
    EXPECT_EQ(destinationLabel(c.kind), c.label);
    EXPECT_EQ(toString(c.kind), c.text);
    EXPECT_EQ(destinationFromId(c.id), c.kind);
  }
  // A near miss is not repaired: "s3" is not the stored id "s3_compat", so it falls back to cloud
  // like any unknown id.
  EXPECT_EQ(destinationFromId("s3"), BackupDestination::cloud);
  EXPECT_EQ(destinationFromId("LOCAL_PC"), BackupDestination::cloud);  // case matters
}

// Separates what reading forgives from what it refuses. A missing, null or unknown id gives cloud,
// and a list or text under "cloud_config" is dropped while the kind is kept. The last row keeps
// its settings though two Azure keys are missing, because reading does not check completeness.
TEST_F(DestinationConfigTest, ReadsJsonFormsTableDriven) {
  struct Case {
    const char* json;
    BackupDestination kind;
    std::optional<std::string> path;
    bool hasConfig;
  } cases[] = {
      {R"({"local_path": ""})", BackupDestination::cloud, std::nullopt, false},
      {R"({"destination_id": "nowhere"})", BackupDestination::cloud, std::nullopt, false},
      {R"({"destination_id": null, "local_path": null})", BackupDestination::cloud, std::nullopt, false},
      {R"({"destination_id": "local_pc", "local_path": "D:\\b"})", BackupDestination::localPc, "D:\\b", false},
      {R"({"destination_id": "s3_compat", "cloud_config": [1, 2]})", BackupDestination::s3Compatible, std::nullopt, false},
      {R"({"destination_id": "s3_compat", "cloud_config": "x"})", BackupDestination::s3Compatible, std::nullopt, false},
      {R"({"destination_id": "azure_blob", "cloud_config": {"account": "a"}})", BackupDestination::azureBlob,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto d = DestinationConfig::fromJson(Json::parse(c.json));
    EXPECT_EQ(d.destination(), c.kind);
    EXPECT_EQ(d.localPath(), c.path);
    EXPECT_EQ(d.cloudConfig().has_value(), c.hasConfig);
  }
  // Wrong types are errors, not fallbacks: 5 as an id must not quietly become cloud the way an
  // unknown text does.
  EXPECT_THROW(DestinationConfig::fromJson(Json::parse(R"({"destination_id": 5})")), InvalidArgumentError);
  EXPECT_THROW(DestinationConfig::fromJson(Json::parse(R"({"local_path": 5})")), InvalidArgumentError);
}

TEST_F(DestinationConfigTest, JsonFormKeepsKeyOrderAndRoundTrips) {
  auto empty = DestinationConfig::fromJson(Json::parse(R"({"local_path": ""})"));
  // The empty path read above comes back as null, and "cloud_config" is left out rather than
  // written as null.
  EXPECT_EQ(empty.toJson().dump(), R"({"destination_id":"cloud","local_path":null})");

  DestinationConfig s3(BackupDestination::s3Compatible, std::nullopt,
                       Json{{"endpoint", "http://127.0.0.1:9000"}, {"bucket", "b"}, {"access_key", "AK"},
                            {"secret_key", "SK"}});
  // Comparing the dumped text also fixes the key order, which comparing destinations would miss
  // because their equality ignores it.
  EXPECT_EQ(s3.toJson().dump(),
            R"({"destination_id":"s3_compat","local_path":null,"cloud_config":{"endpoint":"http://127.0.0.1:9000",)"
            R"("bucket":"b","access_key":"AK","secret_key":"SK"}})");
  EXPECT_EQ(DestinationConfig::fromJson(s3.toJson()), s3);
}

// Validity looks at presence, not at meaning: "e" passes as an endpoint and a single blank passes
// as a path, since nothing is trimmed or parsed.
TEST_F(DestinationConfigTest, ValidityByKind) {
  // A braced list of pairs whose first items are texts becomes a JSON object, so the rows can
  // spell out settings inline.
  auto s3 = [](Json config) { return DestinationConfig(BackupDestination::s3Compatible, std::nullopt, config); };
  auto azure = [](Json config) { return DestinationConfig(BackupDestination::azureBlob, std::nullopt, config); };
  Json fullS3{{"endpoint", "e"}, {"bucket", "b"}, {"access_key", "a"}, {"secret_key", "s"}};
  // Works on a copy, so that fullS3 stays complete for the row that expects true.
  Json emptySecret = fullS3;
  emptySecret["secret_key"] = "";
  struct Case {
    const char* name;
    DestinationConfig config;
    bool valid;
  } cases[] = {
      {"cloud", DestinationConfig(BackupDestination::cloud), true},
      {"drive without folder", DestinationConfig(BackupDestination::googleDrive), true},
      {"local without path", DestinationConfig(BackupDestination::localPc), false},
      {"local with empty path", DestinationConfig(BackupDestination::localPc, ""), false},
      {"local with a blank", DestinationConfig(BackupDestination::localPc, " "), true},
      {"network with share", DestinationConfig(BackupDestination::networkPc, "\\\\nas\\b"), true},
      {"s3 without config", DestinationConfig(BackupDestination::s3Compatible), false},
      {"s3 complete, no region", s3(fullS3), true},
      {"s3 empty secret", s3(emptySecret), false},
      {"azure complete", azure({{"account", "a"}, {"container", "c"}, {"access_key", "k"}}), true},
      {"azure numeric key", azure({{"account", "a"}, {"container", "c"}, {"access_key", 5}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.config.isValid(), c.valid) << c.name;
}

TEST_F(DestinationConfigTest, DestinationsWithDifferentSettingsAreNotEqual) {
  Json a{{"endpoint", "e"}, {"bucket", "one"}, {"access_key", "a"}, {"secret_key", "s"}};
  Json b = a;
  b["bucket"] = "two";
  // Holds the same four pairs as the first object in another order. Json keeps that order, so this
  // passes through the order-free comparison in operator== and not by the stored objects being
  // alike.
  Json reordered{{"secret_key", "s"}, {"access_key", "a"}, {"bucket", "one"}, {"endpoint", "e"}};
  DestinationConfig x(BackupDestination::s3Compatible, std::nullopt, a);
  EXPECT_NE(x, DestinationConfig(BackupDestination::s3Compatible, std::nullopt, b));
  EXPECT_EQ(x, DestinationConfig(BackupDestination::s3Compatible, std::nullopt, reordered));
  // Absent settings on both sides count as equal, and an absent path differs from a given one.
  EXPECT_EQ(DestinationConfig(BackupDestination::localPc), DestinationConfig(BackupDestination::localPc));
  EXPECT_NE(DestinationConfig(BackupDestination::localPc, "a"), DestinationConfig(BackupDestination::localPc));
  EXPECT_NE(DestinationConfig(BackupDestination::localPc, "a"), DestinationConfig(BackupDestination::networkPc, "a"));
}

TEST_F(DestinationConfigTest, ToStringNeverShowsSettings) {
  // The key is a recognisable text, and the exact match below fails if it or any other setting
  // enters the output. The path is not held back: the second check expects "/b" to show.
  DestinationConfig azure(BackupDestination::azureBlob, std::nullopt,
                          Json{{"account", "acct"}, {"container", "c"}, {"access_key", "SECRETKEY=="}});
  EXPECT_EQ(azure.toString(), "DestinationConfig(azure_blob, <no path>)");
  EXPECT_EQ(DestinationConfig(BackupDestination::localPc, "/b").toString(), "DestinationConfig(local_pc, /b)");
}

}  // namespace
}  // namespace corvane
