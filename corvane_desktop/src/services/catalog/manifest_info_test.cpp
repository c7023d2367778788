/*
 * Tests the totals a restore-point record derives from its manifest, and the set of chunk ids a
 * manifest references. Both tests walk a table that pairs a small JSON manifest with the expected
 * result; several rows hold missing keys, values of the wrong kind or stray entries, which must
 * add nothing rather than raise. The first test builds its records through infoOf, while the
 * second hands the manifest straight to manifestChunkIds.
 */
#include "services/catalog/manifest_info.h"

#include <gtest/gtest.h>

#include "services/catalog/manifest_chunk_refs.h"

namespace corvane {
namespace {

ManifestInfo infoOf(const std::string& type, const Json& manifest) {
  std::vector<ManifestFile> files;
  // The key is tested first because operator[] on a const Json needs it to be present; a manifest
  // without "files" leaves the list empty.
  if (isFileListType(type) && manifest.contains("files")) files = readManifestFiles(manifest["files"]);
  return ManifestInfo{.key = "users/u/sets/s/manifests/1.json",
                      .type = type,
                      .backupSetId = "s",
                      .backupSetName = "Docs",
                      .destinationId = "local",
                      .destination = "Folder",
                      .backupSet = BackupSet({.id = "s", .name = "Docs"}),
                      .startedAt = IsoTime::localNow(),
                      .completedAt = IsoTime::localNow(),
                      .files = files,
                      .includePaths = {},
                      .storagePrefix = std::nullopt,
                      .manifest = manifest};
}

TEST(ManifestInfoTest, CountsAndBytesByType) {
  struct Case {
    const char* name;
    std::string type;
    Json manifest;
    std::int64_t fileCount;
    std::int64_t totalBytes;
  };
  // An entry counts even when its size is unusable: {} is the third file of 10 + 5 + 0 = 15 bytes,
  // and the text "9" adds a sysstate file but no bytes. Fractions are dropped, so chunk counts 3
  // and 4.7 give 7. The hyperv row counts disks, not machines: 2 + 1 = 3.
  const std::vector<Case> cases = {
      {"file without files", "file", Json::object(), 0, 0},
      {"file", "file", Json::parse(R"({"files":[{"size":10},{"size":5},{}]})"), 3, 15},
      {"sql with two databases", "sql",
       Json::parse(R"({"databases":[{"chunk_count":3,"size_bytes":100.9},{"chunk_count":4.7,"size_bytes":null}]})"), 7,
       100},
      {"sql without databases", "sql", Json::object(), 0, 0},
      {"hyperv", "hyperv",
       Json::parse(R"({"vms":[{"disks":[{"size_bytes":1},{"size_bytes":2}]},{"disks":[{"size_bytes":4}]},{"name":"x"},7]})"),
       3, 7},
      {"sysstate", "sysstate", Json::parse(R"({"files":[{"size_bytes":8},{"size_bytes":"9"}]})"), 2, 8},
      {"bmr", "bmr", Json::parse(R"({"files":[{"size_bytes":16}]})"), 1, 16},
  };
  for (const Case& c : cases) {
    ManifestInfo info = infoOf(c.type, c.manifest);
    EXPECT_EQ(info.fileCount(), c.fileCount) << c.name;
    EXPECT_EQ(info.totalBytes(), c.totalBytes) << c.name;
  }
  // With an empty manifest, only the type text can decide these answers.
  EXPECT_TRUE(infoOf("hyperv", Json::object()).isHyperv());
  EXPECT_TRUE(infoOf("sql", Json::object()).isSql());
  EXPECT_TRUE(infoOf("sysstate", Json::object()).isSysstate());
  EXPECT_TRUE(infoOf("bmr", Json::object()).isBmr());
  EXPECT_FALSE(infoOf("file", Json::object()).isBmr());
}

TEST(ManifestChunkRefsTest, ReferencesByManifestType) {
  // The first row stores the upper-case form and expects the lower-case one, so ids must be folded
  // to lower case.
  const std::string h64(64, 'A');
  const std::string lower64(64, 'a');
  struct Case {
    const char* name;
    Json manifest;
    std::unordered_set<std::string> ids;
  };
  // A file's "hash" counts at any length unless empty, but a "storage_key" only at exactly 64
  // characters, hence the 63 and 65 neighbours.
  const std::vector<Case> cases = {
      {"file: hash of any length and 64-character storage keys",
       Json::parse(R"({"files":[{"hash":"ABC","storage_key":")" + h64 +
                   R"("},{"hash":"","storage_key":")" + std::string(63, 'b') + R"("},{"storage_key":")" +
                   std::string(65, 'c') + R"("},"not a map"]})"),
       {"abc", lower64}},
      {"explicit file type", Json::parse(R"({"type":"file","files":[{"hash":"x"}]})"), {"x"}},
      {"null type counts as file", Json::parse(R"({"type":null,"files":[{"hash":"x"}]})"), {"x"}},
      {"hyperv disks",
       Json::parse(R"({"type":"hyperv","vms":[{"disks":[{"chunk_hashes":["D1","",3,"d2"]}]},"x",{"disks":"no"}]})"),
       {"d1", "d2"}},
      {"sql databases", Json::parse(R"({"type":"sql","databases":[{"chunk_hashes":["s1"]},{"chunk_hashes":"s2"}]})"),
       {"s1"}},
      {"bmr files", Json::parse(R"({"type":"bmr","files":[{"chunk_hashes":["b1"],"hash":"ignored"}]})"), {"b1"}},
      {"sysstate files", Json::parse(R"({"type":"sysstate","files":[{"chunk_hashes":["y1"]}]})"), {"y1"}},
      {"unknown type", Json::parse(R"({"type":"vmware","files":[{"hash":"x"}]})"), {}},
      {"not a map", Json::array(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(manifestChunkIds(c.manifest), c.ids) << c.name;
}

}  // namespace
}  // namespace corvane
