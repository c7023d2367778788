#include "services/restore/manifest_files_parse.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const char* kEntry =
    R"({"relative_path":"a.txt","size":3,"modified_at":"2026-01-02T03:04:05.678","hash":"h","storage_key":"k"})";

std::string withEntries(const std::string& before, const std::string& files, const std::string& after = "") {
  return "{" + before + R"("files":)" + files + after + "}";
}

TEST(ManifestFilesParseTest, SetsAsideOnlyTheTopLevelListOfAFileRestorePoint) {
  const std::string entry = kEntry;
  struct Case {
    const char* name;
    std::string text;
    bool setAside;
    std::size_t files;  // entries set aside
  };
  const std::vector<Case> cases = {
      {"file list", withEntries(R"("v":1,)", "[" + entry + "," + entry + "]"), true, 2},
      {"empty list", withEntries("", "[]"), true, 0},
      {"explicit file type after the list", withEntries("", "[" + entry + "]", R"(,"type":"file")"), true, 1},
      {"null type", withEntries(R"("type":null,)", "[" + entry + "]"), true, 1},
      {"list nested deeper", R"({"meta":{"files":[)" + entry + "]}}", false, 0},
      {"element that is not a map", withEntries("", "[" + entry + ",7]"), false, 0},
      {"element that is a list", withEntries("", "[" + entry + ",[1]]"), false, 0},
      {"not a list", withEntries("", R"("none")"), false, 0},
      {"files given again as a text", withEntries("", "[" + entry + "]", R"(,"files":"x")"), false, 0},
      {"sysstate type after the list", withEntries("", R"([{"size_bytes":1}])", R"(,"type":"sysstate")"), false, 0},
      {"bmr type before the list", withEntries(R"("type":"bmr",)", R"([{"size_bytes":1}])"), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json whole = Json::parse(c.text);
    ManifestWithFiles parsed = parseManifestSettingFilesAside(toBytes(c.text));
    EXPECT_EQ(parsed.filesSetAside, c.setAside);
    if (c.setAside) {
      ASSERT_EQ(parsed.files.size(), c.files);
      for (const ManifestFile& f : parsed.files) {
        EXPECT_EQ(f.relativePath, "a.txt");
        EXPECT_EQ(f.storageKey, "k");
        EXPECT_FALSE(f.problem);
      }
      // Everything else is as parsed, "files" left empty.
      Json rest = whole;
      rest["files"] = Json::array();
      EXPECT_EQ(parsed.manifest, rest);
    } else {
      EXPECT_TRUE(parsed.files.empty());
      EXPECT_EQ(parsed.manifest, whole);
    }
  }
  EXPECT_ANY_THROW(parseManifestSettingFilesAside(toBytes(R"({"files":[)")));
}

}  // namespace
}  // namespace corvane
