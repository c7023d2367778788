#include "services/restore/manifest_files_parse.h"

#include <gtest/gtest.h>

#include "encryption/aes_gcm_encryptor.h"
#include "services/catalog/compact_manifest_scan.h"
#include "services/backup/file_manifest.h"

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

// What the JSON library alone makes of a manifest: the map with "files"
// emptied and the entries read one by one.
void expectAsTheJsonLibraryReadsIt(const ManifestWithFiles& parsed, const Json& whole) {
  ASSERT_TRUE(parsed.filesSetAside);
  const std::vector<ManifestFile> expected = readManifestFiles(whole.at("files"));
  ASSERT_EQ(parsed.files.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parsed.files[i].relativePath, expected[i].relativePath);
    EXPECT_EQ(parsed.files[i].size, expected[i].size);
    EXPECT_EQ(parsed.files[i].modifiedAt, expected[i].modifiedAt);
    EXPECT_EQ(parsed.files[i].storageKey, expected[i].storageKey);
    EXPECT_EQ(parsed.files[i].mode, expected[i].mode);
    EXPECT_EQ(static_cast<bool>(parsed.files[i].problem), static_cast<bool>(expected[i].problem));
  }
  Json rest = whole;
  rest["files"] = Json::array();
  EXPECT_EQ(parsed.manifest, rest);
}

// A manifest as the file backup writes it: one entry per relative path
// (under /data), sizes and times that differ per entry, and a set name that
// holds the seams a reader cuts at.
std::string backupManifestOf(const std::vector<std::string>& relative, const std::string& setName) {
  std::vector<std::string> paths;  // the entries view them
  for (const std::string& r : relative) paths.push_back("/data/" + r);
  std::vector<FileManifestEntry> entries;
  for (std::size_t i = 0; i < relative.size(); ++i) {
    FileManifestEntry e;
    e.relativePath = relative[i];
    e.path = paths[i];
    e.hash[0] = static_cast<std::uint8_t>(i);
    e.size = static_cast<std::int64_t>(i * 1000);
    e.modifiedAtMs = 1767225600000 + static_cast<std::int64_t>(i) * 7919;
    // Every third entry as an older run wrote it, without its mode.
    if (i % 3 != 0) e.mode = static_cast<std::uint32_t>((i * 0437) & 07777);
    entries.push_back(e);
  }
  FileManifestHeader header{.backupSetId = "set",
                            .backupSetName = setName,
                            .userId = "u",
                            .startedAt = "2026-01-01T00:00:00.000",
                            .completedAt = "2026-01-01T00:01:00.000",
                            .includePaths = {"/data/root"},
                            .destinationId = "local_pc",
                            .destinationPath = std::nullopt};
  return fileManifestJson(header, entries);
}

// A manifest as the file backup writes it, `count` entries.
std::string backupManifest(std::size_t count) {
  std::vector<std::string> relative;
  for (std::size_t i = 0; i < count; ++i) relative.push_back("root/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  return backupManifestOf(relative, "Set \"files\":[ and ,\"encrypted_body\":\"");
}

TEST(ManifestFilesParseTest, AHeadReadFromTheFirstBytesIsTheWholeManifestsHead) {
  const std::string text = backupManifest(200);
  const Bytes key(32, 0x42);
  const std::string envelope =
      encryptedManifestEnvelope(text, key, KdfParams::owasp2024Default(Bytes(16, 0x5a)), Bytes(60, 0xc3));
  const Json outer = Json::parse(envelope);
  for (bool encrypted : {false, true}) {
    const std::string& stored = encrypted ? envelope : text;
    Json expected = Json::parse(text);
    expected["files"] = Json::array();
    if (encrypted) {
      for (const char* field : {"encryption_version", "kdf_params", "master_key_envelope"}) {
        expected[field] = outer.at(field);
      }
    }
    // Too short to hold the head: nothing (the caller reads it whole);
    // long enough: exactly the head the whole manifest has.
    for (std::size_t length : {1, 40, 200, 500, 900, 1500, 3000, 8000}) {
      SCOPED_TRACE((encrypted ? "encrypted, " : "plain, ") + std::to_string(length) + " bytes");
      const Bytes prefix = toBytes(stored.substr(0, length));
      std::optional<ManifestWithFiles> head = readManifestHead(prefix, &key);
      if (length >= 1500) {
        ASSERT_TRUE(head.has_value());
      }
      if (!head) continue;
      EXPECT_EQ(head->manifest, expected);
      EXPECT_TRUE(head->filesSetAside);
      EXPECT_TRUE(head->filesSkipped);
      EXPECT_TRUE(head->files.empty());
    }
  }
  // An encrypted head needs the right key: without one, or with another,
  // nothing.
  const Bytes prefix = toBytes(envelope.substr(0, 3000));
  const Bytes otherKey(32, 0x43);
  EXPECT_FALSE(readManifestHead(prefix, nullptr).has_value());
  EXPECT_FALSE(readManifestHead(prefix, &otherKey).has_value());

  // The whole manifest opened in the same form: its files as the JSON
  // library reads them; another key, or an altered body, gives nothing.
  Json body = Json::parse(text);
  for (const char* field : {"encryption_version", "kdf_params", "master_key_envelope"}) body[field] = outer.at(field);
  std::optional<ManifestWithFiles> plain = openCompactManifest(toBytes(text), nullptr);
  ASSERT_TRUE(plain.has_value());
  expectAsTheJsonLibraryReadsIt(*plain, Json::parse(text));
  std::optional<ManifestWithFiles> opened = openCompactManifest(toBytes(envelope), &key);
  ASSERT_TRUE(opened.has_value());
  expectAsTheJsonLibraryReadsIt(*opened, body);
  // A key that does not open it leaves the stored bytes whole or released,
  // never altered (a second key is tried on what was stored).
  for (const Bytes* tried : {&otherKey, static_cast<const Bytes*>(nullptr)}) {
    Bytes stored = toBytes(envelope);
    EXPECT_FALSE(openCompactManifest(std::move(stored), tried).has_value());
    EXPECT_TRUE(stored.empty() || stored == toBytes(envelope));
  }
  std::string altered = envelope;
  altered[altered.size() - 200] = altered[altered.size() - 200] == 'A' ? 'B' : 'A';
  Bytes stored = toBytes(altered);
  EXPECT_FALSE(openCompactManifest(std::move(stored), &key).has_value());
  EXPECT_TRUE(stored.empty() || stored == toBytes(altered));
}

TEST(ManifestFilesParseTest, ManifestsAsTheBackupWritesThemReadAsTheJsonLibraryReadsThem) {
  // Paths with quotes, backslashes, control characters, non-ASCII text and
  // the seam between entries, as a backup writes them.
  const std::vector<std::string> names = {"plain.txt",   "quote \" and \\ back", "tab\tnew\nline\x01",
                                          "caf\xC3\xA9 \xF0\x9F\x98\x80", "x},{\"path\":y", "C:\\Users\\a"};
  std::vector<std::string> relative;
  for (int i = 0; i < 120; ++i) {
    relative.push_back("root/d" + std::to_string(i % 7) + "/" + names[i % names.size()] + std::to_string(i));
  }
  const std::string text = backupManifestOf(relative, "Set \"files\":[");
  // The fast reader takes this form (the other forms are the JSON library's).
  const auto split = splitCompactManifest(text);
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(scanCompactEntries(split->entries, [](const CompactManifestEntry&) { return true; }));
  expectAsTheJsonLibraryReadsIt(parseManifestSettingFilesAside(toBytes(text)), Json::parse(text));

  // Written by hand in the same form: a UTC time, six fraction digits, a
  // time that does not parse (the entry keeps its problem).
  const std::string odd = R"({"v":1,"files":[)"
                          R"({"path":"/a","relative_path":"a","hash":"h","size":1,"modified_at":"2026-01-02T03:04:05Z","storage_key":"k"},)"
                          R"({"path":"/b","relative_path":"b","hash":"h","size":2,"modified_at":"2026-01-02T03:04:05.123456","storage_key":"k"},)"
                          R"({"path":"/c","relative_path":"c","hash":"h","size":3,"modified_at":"yesterday","storage_key":"k"}]})";
  expectAsTheJsonLibraryReadsIt(parseManifestSettingFilesAside(toBytes(odd)), Json::parse(odd));

  // The body-encrypted envelope: the envelope as the library reads it, and
  // its body opened to the same manifest and files.
  const Bytes key(32, 0x42);
  const KdfParams kdf = KdfParams::owasp2024Default(Bytes(16, 0x5a));
  const std::string envelope = encryptedManifestEnvelope(text, key, kdf, Bytes(60, 0xc3));
  ManifestWithFiles outer = parseManifestSettingFilesAside(toBytes(envelope));
  EXPECT_FALSE(outer.filesSetAside);
  EXPECT_EQ(outer.manifest, Json::parse(envelope));
  ManifestWithFiles opened = openManifestBodySettingFilesAside(outer.manifest, *createAesGcmEncryptor(key));
  Json body = Json::parse(text);
  for (const char* field : {"encryption_version", "kdf_params", "master_key_envelope"}) {
    body[field] = outer.manifest.at(field);
  }
  expectAsTheJsonLibraryReadsIt(opened, body);
}

TEST(ManifestFilesParseTest, AnEntrysModeReadsAlikeInEveryFormAndOnlyPermissionBitsAreRecorded) {
  struct Case {
    const char* name;
    std::string field;  // what follows "storage_key" in the entry
    std::optional<std::uint32_t> mode;
  };
  const std::vector<Case> cases = {
      {"none (an older run)", "", std::nullopt},
      {"private", R"(,"mode":384)", 0600},
      {"no rights at all", R"(,"mode":0)", 0},
      {"every bit", R"(,"mode":4095)", 07777},
      {"file type bits", R"(,"mode":33188)", std::nullopt},
      {"negative", R"(,"mode":-1)", std::nullopt},
      {"text", R"(,"mode":"384")", std::nullopt},
      {"fraction", R"(,"mode":384.0)", std::nullopt},
      {"null", R"(,"mode":null)", std::nullopt},
      {"huge", R"(,"mode":18446744073709551615)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = R"({"path":"/a","relative_path":"a","hash":"h","size":1,)"
                              R"("modified_at":"2026-01-02T03:04:05.678","storage_key":"k")" +
                              c.field + "}";
    const std::string text = R"({"v":1,"files":[)" + entry + "," + entry + "]}";
    const ManifestWithFiles parsed = parseManifestSettingFilesAside(toBytes(text));
    expectAsTheJsonLibraryReadsIt(parsed, Json::parse(text));
    ASSERT_EQ(parsed.files.size(), 2U);
    EXPECT_EQ(parsed.files[0].mode, c.mode);
    EXPECT_FALSE(parsed.files[0].problem);  // an odd mode never fails the entry
  }
}

}  // namespace
}  // namespace corvane
