/*
 * Checks how restore points are listed from stored manifests, how their file lists are loaded, and
 * how stored paths become a tree. Most tests write manifest JSON into one or two local
 * destinations, through a helper or a real backup, then compare what the runner lists with what it
 * sorts out as locked, damaged or under an earlier key. The tree tests skip storage and build the
 * point in memory. A parameterized suite runs its cases on plaintext and body-encrypted manifests
 * alike and counts whole reads, which shows when a listing was served from manifest heads.
 * Destinations, key store and runner options are shared fixture state, so a test must set the
 * passphrase and options before it writes or lists.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "common/base64.h"
#include "platform/atomic_file.h"
#include "services/restore/restore_test_fixture.h"

namespace corvane {
namespace {

using testing_support::RestoreTest;

// The relative path goes in exactly as given, odd separators included, because the path tests
// depend on that. Hash and storage key share one 64-character id and the size is 3 in each entry,
// so totals are easy to predict: one intact entry adds 3 bytes.
Json fileEntry(const std::string& relativePath) {
  std::string id(64, 'a');
  return {{"path", "C:\\Users\\u\\" + relativePath},
          {"relative_path", relativePath},
          {"hash", id},
          {"size", 3},
          {"modified_at", "2026-01-02T03:04:05.678"},
          {"storage_key", id}};
}

// Keeps the order of the nodes, so a comparison with a list of names checks order and duplicates
// as well as content.
std::vector<std::string> names(const std::vector<FileTreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

class RestorePointsTest : public RestoreTest {
 protected:
  // Builds a point without any storage or listing. The entries still pass through
  // readManifestFiles, so a malformed one reaches buildTree in the form a parsed manifest would
  // give it. Both times are the same instant, as the tree does not need them to differ.
  ManifestInfo pointWithFiles(std::vector<Json> files) const {
    IsoTime t = IsoTime::localNow();
    return ManifestInfo{.key = "k", .type = "file", .backupSetId = "s1", .backupSetName = "Docs",
                        .destinationId = "local_pc", .destination = "Local PC", .backupSet = set(),
                        .startedAt = t, .completedAt = t, .files = readManifestFiles(Json(std::move(files))), .includePaths = {},
                        .storagePrefix = std::nullopt, .manifest = Json::object()};
  }
  // The run number becomes the object's name, so a second call with the same destination and run
  // replaces the first manifest; one test relies on this to swap its cases. ASSERT_TRUE needs a
  // void function, and when it fails it leaves this helper, not the test that called it.
  void putManifest(const std::filesystem::path& dest, std::int64_t run, const Json& manifest) {
    LocalBackend b(dest, "Local PC");
    ASSERT_TRUE(b.put("users/u1/sets/s1/manifests/" + std::to_string(run) + ".json", toBytes(manifest.dump())));
  }
  // Leaves out the type and the destination on purpose: the listing has to fill them in, as "file"
  // and the local destination. Tests add, erase or overwrite single keys to get the variant they
  // need.
  static Json manifest(const std::string& completedAt) {
    return {{"backup_set_id", "s1"},
            {"backup_set_name", "Docs"},
            {"started_at", "2026-01-01T00:00:00.000"},
            {"completed_at", completedAt},
            {"files", Json::array({fileEntry("a.txt")})}};
  }
};

// Of four manifests two are usable. Run 3 has no set id and run 4 has a completion time that does
// not parse; each adds one to parseErrorCount, giving 2, and neither hides the good ones.
TEST_F(RestorePointsTest, ListsEveryDestinationNewestFirstWithDefaults) {
  putManifest(dest1_, 1, manifest("2026-01-01T10:00:00.000"));
  putManifest(dest2_, 2, manifest("2026-01-01T12:00:00.000"));
  Json noSetId = manifest("2026-01-01T11:00:00.000");
  noSetId.erase("backup_set_id");
  putManifest(dest2_, 3, noSetId);
  Json badTime = manifest("yesterday");
  putManifest(dest2_, 4, badTime);

  ManifestListResult r = runner({dest1_, dest2_}).listManifestsWithDiagnostics();
  ASSERT_EQ(r.manifests.size(), 2u);
  EXPECT_EQ(r.parseErrorCount, 2);
  EXPECT_EQ(r.lockedCount, 0);
  EXPECT_EQ(r.manifests[0].key, "users/u1/sets/s1/manifests/2.json");
  // Each index is a place in the list handed to runner(). The 12:00 point from dest2_ (index 1)
  // sorts ahead of the 10:00 point from dest1_ (index 0), hence {1, 0}: the order follows
  // completion time, not the order of destinations.
  EXPECT_EQ(r.destinationIndexes, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(r.manifests[0].destinationIndex, std::optional<std::size_t>(1));
  EXPECT_EQ(r.manifests[1].destinationIndex, std::optional<std::size_t>(0));
  for (const auto& m : r.manifests) {
    EXPECT_EQ(m.type, "file");
    EXPECT_EQ(m.destinationId, "local_pc");
    EXPECT_EQ(m.destination, "Local PC");
    EXPECT_FALSE(m.storagePrefix.has_value());
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].relativePath, "a.txt");
    EXPECT_EQ(m.files[0].size, 3);
    EXPECT_EQ(m.files[0].storageKey, std::string(64, 'a'));
    EXPECT_EQ(m.files[0].modifiedAt, *IsoTime::parse("2026-01-02T03:04:05.678"));
    EXPECT_FALSE(m.files[0].problem);
  }
}

TEST_F(RestorePointsTest, AFileListIsHeldOnceAndOtherTypesKeepTheirManifest) {
  // A file restore point: its list moves out of the manifest into `files`;
  // a malformed entry is still listed and counted, and fails only the tree.
  Json files = manifest("2026-01-01T10:00:00.000");
  // The size is a string here, so the entry cannot be turned into a valid file but still takes a
  // place in the list.
  Json broken = fileEntry("b.txt");
  broken["size"] = "big";
  files["files"].push_back(broken);
  putManifest(dest1_, 1, files);
  // A System State restore point: its "files" are of another shape and stay
  // in the manifest, where its counts read them.
  Json sysstate = manifest("2026-01-01T11:00:00.000");
  // The type decides whether "files" is moved out of the manifest. The later completion time puts
  // this point first in the result.
  sysstate["type"] = "sysstate";
  sysstate["files"] = Json::array({{{"size_bytes", 7}}, {{"size_bytes", 8}}});
  putManifest(dest1_, 2, sysstate);

  ManifestListResult r = runner().listManifestsWithDiagnostics();
  ASSERT_EQ(r.manifests.size(), 2u);
  const ManifestInfo& system = r.manifests[0];
  const ManifestInfo& file = r.manifests[1];
  EXPECT_FALSE(file.manifest.contains("files"));
  EXPECT_EQ(file.manifest["backup_set_name"], "Docs");
  // The broken entry counts as a file but adds no bytes: 2 files, yet only the 3 bytes of a.txt.
  EXPECT_EQ(file.fileCount(), 2);
  EXPECT_EQ(file.totalBytes(), 3);
  EXPECT_THROW(RealRestoreRunner::buildTree(file), InvalidArgumentError);

  EXPECT_EQ(system.type, "sysstate");
  EXPECT_TRUE(system.files.empty());
  EXPECT_EQ(system.manifest["files"].size(), 2u);
  // For this type both figures come from the manifest's own array: two elements, and 7 + 8 = 15
  // bytes.
  EXPECT_EQ(system.fileCount(), 2);
  EXPECT_EQ(system.totalBytes(), 15);
}

// Lists the same stored point twice, locked and then unlocked. While locked it appears only in
// lockedCount. Once open, its manifest keeps encryption_version from the stored envelope, while
// the file list has moved into `files` as it does for a plaintext point.
TEST_F(RestorePointsTest, BodyEncryptedRestorePointsNeedTheKey) {
  keys_->setPassphrase("pw");
  writeBackup(dest1_, 1767300000000, {{"Docs/a.txt", toBytes("a")}}, true);
  keys_->lock();
  ManifestListResult locked = runner().listManifestsWithDiagnostics();
  EXPECT_TRUE(locked.manifests.empty());
  EXPECT_EQ(locked.lockedCount, 1);
  keys_->unlock("pw");
  ManifestListResult open = runner().listManifestsWithDiagnostics();
  ASSERT_EQ(open.manifests.size(), 1u);
  EXPECT_EQ(open.manifests[0].files.size(), 1u);
  EXPECT_TRUE(open.manifests[0].manifest.contains("encryption_version"));
  EXPECT_FALSE(open.manifests[0].manifest.contains("files"));
}

// A rotation that finished without a store's points (a drive that was not
// connected) forgot the key they are under: unlocked, such a point is said to
// be under an earlier key, never counted as locked.
TEST_F(RestorePointsTest, APointUnderAKeyThisMachineNoLongerHasIsSaidSoNotLocked) {
  keys_->setPassphrase("pw");
  writeBackup(dest1_, 1767300000000, {{"Docs/a.txt", toBytes("a")}}, true);
  // The rotation is completed without rewriting the manifest stored above, which leaves that one
  // under the former key. The backup written afterwards is under the current key and is the one
  // point that can be listed.
  keys_->beginDekRotation("pw");
  keys_->completeDekRotation();
  writeBackup(dest1_, 1767300100000, {{"Docs/a.txt", toBytes("b")}}, true);
  const ManifestListResult listed = runner().listManifestsWithDiagnostics(FileEntries::skip);
  ASSERT_EQ(listed.manifests.size(), 1u);
  EXPECT_EQ(listed.lockedCount, 0);
  EXPECT_EQ(listed.parseErrorCount, 0);
  EXPECT_TRUE(listed.damagedManifests.empty());
  // Points under an earlier key have a list of their own. They are kept out of the locked, parse
  // error and damaged results, since unlocking again would not open them and their content is not
  // broken.
  ASSERT_EQ(listed.earlierKeyManifests.size(), 1u);
  EXPECT_TRUE(listed.earlierKeyManifests[0].ends_with("/1767300000000.json")) << listed.earlierKeyManifests[0];
}

TEST_F(RestorePointsTest, ALockedListingKeepsTheNewestVersion2KeyFieldsAndNothingElse) {
  keys_->setPassphrase("pw");
  writeBackup(dest1_, 1767300000000, {{"Docs/a.txt", toBytes("a")}}, true);
  keys_->lock();
  LocalBackend backend(dest1_, "Local PC");
  const Json envelope =
      Json::parse(toString(*backend.get("users/u1/sets/s1/manifests/1767300000000.json")));
  ASSERT_EQ(envelope["encryption_version"], 2);
  // An older run listed after the newer one, under another wrapped key.
  Json older = envelope;
  // A different wrapped key makes the two envelopes distinguishable, so the comparison below shows
  // which of them supplied the fields.
  older["master_key_envelope"]["wrapped_b64"] = "b2xkZXI=";
  putManifest(dest2_, 1767200000000, older);

  ManifestListResult r = runner({dest1_, dest2_}).listManifestsWithDiagnostics(FileEntries::skip);
  EXPECT_EQ(r.lockedCount, 2);
  ASSERT_TRUE(r.lockedImportFields.has_value());
  // Compares the whole object, so a further field copied from the envelope, such as the encrypted
  // body, would fail the test. Both points are locked, but the fields come from the newer run.
  EXPECT_EQ(*r.lockedImportFields, (Json{{"encryption_version", 2},
                                         {"kdf_params", envelope["kdf_params"]},
                                         {"master_key_envelope", envelope["master_key_envelope"]}}));

  // Nothing to import from: a version-1 envelope, one missing a field, a
  // plaintext manifest, or a listing that opened them all.
  Json v1 = envelope;
  v1["encryption_version"] = 1;
  v1.erase("master_key_envelope");
  Json noKdf = envelope;
  noKdf.erase("kdf_params");
  struct Case {
    const char* name;
    Json manifest;
    bool unlocked;
    std::int64_t lockedCount;
  };
  // The first two cases are locked and counted but lack a field that the import needs. The last
  // two are not locked at all, so there is nothing to offer.
  const std::vector<Case> cases = {
      {"version 1", v1, false, 1},
      {"no kdf_params", noKdf, false, 1},
      {"plaintext", manifest("2026-01-01T10:00:00.000"), false, 0},
      {"unlocked", envelope, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the one manifest in dest1_. The older envelope still lies in dest2_, which runner()
    // without arguments does not list; otherwise the plaintext case would count one locked point
    // instead of none.
    putManifest(dest1_, 1767300000000, c.manifest);
    if (c.unlocked) keys_->unlock("pw");
    ManifestListResult one = runner().listManifestsWithDiagnostics(FileEntries::skip);
    // Locks again straight after the listing, so that the key state set for one case does not
    // carry over to whatever follows.
    if (c.unlocked) keys_->lock();
    EXPECT_EQ(one.lockedCount, c.lockedCount);
    EXPECT_FALSE(one.lockedImportFields.has_value());
  }
}

TEST_F(RestorePointsTest, ABodyThatDoesNotOpenUnderTheKeyHeldIsDamagedNotLocked) {
  keys_->setPassphrase("pw");
  writeBackup(dest1_, 1767300000000, {{"Docs/a.txt", toBytes("a")}}, true);
  LocalBackend backend(dest1_, "Local PC");
  const std::string key = "users/u1/sets/s1/manifests/1767300000000.json";
  const Json envelope = Json::parse(toString(*backend.get(key)));
  const std::string body = envelope["encrypted_body"];
  // A body whose bytes decrypt is still refused when it is not a manifest.
  auto sealed = [&](const std::string& text) { return base64Encode(keys_->encryptor()->encrypt(toBytes(text))); };
  struct Case {
    const char* name;
    Json marker;
    Json encryptedBody;
    std::string expected;  // what the console line names
  };
  std::string flipped = body;
  // Swaps one character for another from the base64 alphabet, so the text still decodes and the
  // failure has to come from decryption. Character 20 holds the upper six bits of decoded byte 15;
  // the choice between 'A' and 'B' guarantees that it really changes.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  // The cases stop at different stages: the marker, the presence of the body, base64 decoding,
  // decryption, JSON parsing, and the check that the result is an object. A null body counts as
  // missing even though its key is present. The sealed bodies are encrypted under the current key,
  // so they get past decryption and fail later.
  const std::vector<Case> cases = {
      {"altered ciphertext", "v1", flipped, "does not decrypt or authenticate"},
      {"not base64", "v1", "%%%", "not valid base64"},
      {"unknown marker", "v2", body, "is not supported"},
      {"body missing", "v1", nullptr, "encrypted_body is missing"},
      {"body not JSON", "v1", sealed("{nope"), "not valid JSON"},
      {"body a list", "v1", sealed("[1]"), "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the intact envelope, so the changes do not add up and the message can
    // be tied to one cause.
    Json changed = envelope;
    changed["manifest_body_encryption"] = c.marker;
    changed["encrypted_body"] = c.encryptedBody;
    ASSERT_TRUE(backend.put(key, toBytes(changed.dump())));
    ::testing::internal::CaptureStderr();
    ManifestListResult r = runner().listManifestsWithDiagnostics();
    // Ends the capture before any check runs. GoogleTest allows one stderr capture at a time, so
    // an open one would break the next round of the loop, and the output of failed checks should
    // not mix with the console text under test.
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.manifests.empty());
    // The key it names is unlocked: damage, counted and named as such.
    EXPECT_EQ(r.lockedCount, 0);
    EXPECT_EQ(r.parseErrorCount, 1);
    // The damaged manifest is both counted and named by its full key, so a caller can say which
    // object is affected.
    EXPECT_EQ(r.damagedManifests, std::vector<std::string>{key});
    EXPECT_NE(console.find("manifest " + key + " is damaged"), std::string::npos) << console;
    EXPECT_NE(console.find(c.expected), std::string::npos) << console;
  }
}

// The restore reads the key fields beside the body: a point whose key
// envelope's field name was altered on the store is listed as damaged, not
// as a point that the restore then refuses.
TEST_F(RestorePointsTest, AManifestWhoseKeyEnvelopeNameIsDamagedIsListedAsDamaged) {
  keys_->setPassphrase("pw");
  writeBackup(dest1_, 1767300000000, {{"Docs/a.txt", toBytes("a")}}, true);
  const std::filesystem::path file = dest1_ / "users/u1/sets/s1/manifests/1767300000000.json";
  std::string text = toString(*readFileIfExists(file));
  // The search includes the opening quote, so `at` points to that quote and not to the first
  // letter.
  const std::size_t at = text.find("\"master_key_envelope\"");
  ASSERT_NE(at, std::string::npos);
  // The name has 19 letters and underscores, so offset 19 from the quote is its last letter.
  // Replacing it keeps the length and leaves valid JSON: the body can still be opened, and only
  // the lookup of the key envelope fails.
  text[at + 19] = 'f';  // "master_key_envelopf"
  writeFileAtomic(file, toBytes(text));
  // Both modes must reach the same verdict. If skipping the file entries also skipped this check,
  // the point would look restorable in one listing and damaged in the other.
  for (const FileEntries entries : {FileEntries::read, FileEntries::skip}) {
    ManifestListResult r = runner().listManifestsWithDiagnostics(entries);
    EXPECT_TRUE(r.manifests.empty());
    EXPECT_EQ(r.lockedCount, 0);
    EXPECT_EQ(r.damagedManifests, std::vector<std::string>{"users/u1/sets/s1/manifests/1767300000000.json"});
  }
}

TEST_F(RestorePointsTest, TheTreeSplitsWindowsAndPosixPathsAlike) {
  // Mixes both separators, even within one path, and uses "x" both as a file and as the folder of
  // y.txt.
  ManifestInfo point = pointWithFiles({fileEntry("a.txt"), fileEntry("docs\\b.txt"), fileEntry("docs/sub\\c.txt"),
                                       fileEntry("x"), fileEntry("x\\y.txt")});
  FileTreeNode root = RealRestoreRunner::buildTree(point);
  EXPECT_EQ(root.name, "Root");
  // The file "x" and the folder "x" stay separate nodes, so a lookup by name alone would be
  // ambiguous; isDirectory tells them apart.
  EXPECT_EQ(names(root.children), (std::vector<std::string>{"a.txt", "docs", "x", "x"}));
  const FileTreeNode& docs = root.children[1];
  EXPECT_TRUE(docs.isDirectory);
  EXPECT_EQ(docs.relativePath, "docs");
  EXPECT_EQ(names(docs.children), (std::vector<std::string>{"b.txt", "sub"}));
  EXPECT_EQ(docs.children[1].relativePath, "docs/sub");
  EXPECT_EQ(docs.children[1].children[0].relativePath, "docs/sub\\c.txt");  // as stored
  EXPECT_FALSE(root.children[2].isDirectory);
  EXPECT_TRUE(root.children[3].isDirectory);

  // Files come out depth first: the contents of docs, with c.txt from its subfolder, appear before
  // the top-level "x". allDescendants below walks the same way and puts each folder ahead of its
  // contents.
  EXPECT_EQ(names(root.allFiles()), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "x", "y.txt"}));
  EXPECT_EQ(names(root.allDescendants()),
            (std::vector<std::string>{"a.txt", "docs", "b.txt", "sub", "c.txt", "x", "x", "y.txt"}));
  // Called on a file node, allFiles returns that file itself, so a caller can treat a selected
  // file and a selected folder alike.
  EXPECT_EQ(names(root.children[0].allFiles()), (std::vector<std::string>{"a.txt"}));
}

// Empty components (separators doubled, leading or trailing) are dropped;
// the last component names the file, and a path of separators alone is its
// own name. Every file keeps its path as stored.
TEST_F(RestorePointsTest, TheTreeDropsEmptyComponentsOfAPath) {
  // "docs//sub/\d.txt" splits into docs, sub and d.txt, so it joins the folder made by the first
  // entry. "docs/sub//" splits into docs and sub, so it becomes a file named "sub" beside the
  // folder of that name.
  ManifestInfo point = pointWithFiles({fileEntry("docs/sub/c.txt"), fileEntry("docs//sub/\\d.txt"),
                                       fileEntry("\\docs\\e.txt"), fileEntry("f/"), fileEntry("/"),
                                       fileEntry("docs/sub//")});
  FileTreeNode root = RealRestoreRunner::buildTree(point);
  // Children stand in order of first appearance, not sorted: by name, "/" would come before
  // "docs".
  EXPECT_EQ(names(root.children), (std::vector<std::string>{"docs", "f", "/"}));
  const FileTreeNode& docs = root.children[0];
  EXPECT_EQ(names(docs.children), (std::vector<std::string>{"sub", "e.txt", "sub"}));
  EXPECT_TRUE(docs.children[0].isDirectory);
  EXPECT_FALSE(docs.children[2].isDirectory);
  EXPECT_EQ(docs.children[2].relativePath, "docs/sub//");
  EXPECT_EQ(docs.children[0].relativePath, "docs/sub");
  EXPECT_EQ(names(docs.children[0].children), (std::vector<std::string>{"c.txt", "d.txt"}));
  EXPECT_EQ(docs.children[0].children[1].relativePath, "docs//sub/\\d.txt");
  EXPECT_EQ(docs.children[1].relativePath, "\\docs\\e.txt");
  EXPECT_FALSE(root.children[1].isDirectory);
  EXPECT_EQ(root.children[1].relativePath, "f/");
  EXPECT_FALSE(root.children[2].isDirectory);
  EXPECT_EQ(splitStoredPath("\\a//b\\"), (std::vector<std::string>{"a", "b"}));
  // No components are left here, which is why the tree has to fall back on the stored path as the
  // name for "/".
  EXPECT_TRUE(splitStoredPath("//").empty());
}

TEST_F(RestorePointsTest, AMalformedFileEntryFailsTheWholeTree) {
  // Removes one field at a time. The intact entry placed first shows that buildTree does not
  // return a partial tree: one bad entry is enough to fail the call.
  for (const char* key : {"relative_path", "size", "modified_at", "hash", "storage_key"}) {
    SCOPED_TRACE(key);
    Json entry = fileEntry("a.txt");
    entry.erase(key);
    EXPECT_ANY_THROW(RealRestoreRunner::buildTree(pointWithFiles({fileEntry("ok.txt"), entry})));
  }
  Json badTime = fileEntry("a.txt");
  badTime["modified_at"] = "soon";
  EXPECT_THROW(RealRestoreRunner::buildTree(pointWithFiles({badTime})), FormatError);
  Json wrongType = fileEntry("a.txt");
  wrongType["storage_key"] = 5;
  EXPECT_ANY_THROW(RealRestoreRunner::buildTree(pointWithFiles({fileEntry("ok.txt"), wrongType})));
  // An empty list is valid and gives a root without children, as opposed to an error.
  EXPECT_TRUE(RealRestoreRunner::buildTree(pointWithFiles({})).children.empty());
}

// The manifest text as the file backup writes it: compact, its entries'
// keys in their fixed order and "files" the last key.
std::string compactManifest(const std::string& completedAt, const std::vector<std::string>& paths) {
  // Written as text rather than dumped from a Json object, so that key order and spacing are fixed
  // exactly; the heads listing depends on both.
  std::string text =
      R"({"backup_set_id":"s1","backup_set_name":"Docs","started_at":"2026-01-01T00:00:00.000","completed_at":")" +
      completedAt + R"(","files":[)";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The id letter cycles from 'a' to 'f', so neighbouring files differ and entry 6 starts again
    // at 'a'. Sizes are 10 + i, which lets a test notice entries that are mixed up. The paths are
    // inserted without escaping, so they must not contain quotes or backslashes.
    const std::string id(64, static_cast<char>('a' + i % 6));
    text += std::string(i ? "," : "") + R"({"path":"/home/u/)" + paths[i] + R"(","relative_path":")" + paths[i] +
            R"(","hash":")" + id + R"(","size":)" + std::to_string(10 + i) +
            R"(,"modified_at":"2026-01-02T03:04:05.678","storage_key":")" + id + R"("})";
  }
  return text + "]}";
}

// Counts whole reads of manifests.
class ManifestReadCounter : public LocalBackend {
 public:
  // The counter is shared with the test because the runner gets its backends from a factory: the
  // test never holds the instance that does the reading.
  ManifestReadCounter(const std::filesystem::path& root, std::shared_ptr<std::atomic<int>> reads)
      : LocalBackend(root, "Local PC"), reads_(std::move(reads)) {}
  // Only read() on a manifest key adds to the count. Fetching the first bytes of an object another
  // way does not, and that difference is what the tests measure.
  ObjectRead read(const std::string& key) override {
    if (key.find("/manifests/") != std::string::npos) ++*reads_;
    return LocalBackend::read(key);
  }

 private:
  std::shared_ptr<std::atomic<int>> reads_;
};

// The parameter chooses the stored form: false for plaintext, true for the body-encrypted
// envelope.
class HeadsListingTest : public RestorePointsTest, public ::testing::WithParamInterface<bool> {
 protected:
  HeadsListingTest() {
    // Shorter than the test's manifests, long enough for their heads.
    options_.manifestHeadBytes = 1000;
    // wholeReads_ is declared further down but already set here, since default member initializers
    // run before the constructor body. The lambda copies the shared pointer, so the backends and
    // the test use one counter.
    options_.backendFactory = [reads = wholeReads_](const DestinationConfig& d) -> std::shared_ptr<BackupBackend> {
      return std::make_shared<ManifestReadCounter>(d.localPath().value_or(""), reads);
    };
  }
  std::shared_ptr<std::atomic<int>> wholeReads_ = std::make_shared<std::atomic<int>>(0);

  // The manifest as stored: the compact text, or its body-encrypted envelope.
  std::string stored(const std::string& text) {
    // The encrypted form needs the key parameters and an unlocked key, so each test sets the
    // passphrase before its first call to this.
    if (!GetParam()) return text;
    std::shared_ptr<AesGcmEncryptor> encryptor = keys_->encryptor();
    return wrapManifestWithBodyEncryption(*encryptor, Json::parse(text), *keys_->kdfParams(),
                                          keys_->masterKeyEnvelope())
        .dump();
  }
};

// A newer run writes its counts into the head beside the older fields: the
// heads listing shows "<n> files" and the size without reading any list; an
// older manifest's counts are unknown until its list is read.
TEST_P(HeadsListingTest, CountsInTheHeadAreKnownWithoutReadingTheList) {
  if (GetParam()) keys_->setPassphrase("pw");
  LocalBackend backend(dest1_, "Local PC");
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back("d/f" + std::to_string(i) + ".txt");
  std::string counted = compactManifest("2026-01-01T11:00:00.000", paths);
  // Inserted just before "files", so the counts lie ahead of the list and "files" stays the last
  // key. The total follows from twelve sizes, 10 to 21: (10 + 21) * 12 / 2 = 186.
  counted.insert(counted.find(R"("files":[)"), R"("file_count":12,"total_bytes":186,)");  // sizes 10..21
  ASSERT_TRUE(backend.put("users/u1/sets/s1/manifests/8.json", toBytes(stored(counted))));
  ASSERT_TRUE(backend.put("users/u1/sets/s1/manifests/7.json",
                          toBytes(stored(compactManifest("2026-01-01T10:00:00.000", paths)))));
  RealRestoreRunner r = runner();

  *wholeReads_ = 0;
  std::vector<ManifestInfo> heads = r.listManifests(FileEntries::skip);
  EXPECT_EQ(wholeReads_->load(), 0);
  ASSERT_EQ(heads.size(), 2u);
  ASSERT_EQ(heads[0].key, "users/u1/sets/s1/manifests/8.json");
  EXPECT_TRUE(heads[0].fileListDeferred);
  EXPECT_TRUE(heads[0].countsKnown());
  EXPECT_EQ(heads[0].fileCount(), 12);
  EXPECT_EQ(heads[0].totalBytes(), 186);

  // A copy, so reading the list into it leaves heads[1] deferred and without counts, ready for the
  // setCounts check below.
  ManifestInfo older = heads[1];
  EXPECT_TRUE(older.fileListDeferred);
  EXPECT_FALSE(older.countsKnown());
  r.readFileList(older);
  EXPECT_TRUE(older.countsKnown());
  EXPECT_EQ(older.fileCount(), 12);
  EXPECT_EQ(older.totalBytes(), 186);
  // Counts handed to a listed point (the page counted it) are read back.
  heads[1].setCounts(older.fileCount(), older.totalBytes());
  EXPECT_TRUE(heads[1].countsKnown());
  EXPECT_EQ(heads[1].fileCount(), 12);
  EXPECT_EQ(heads[1].totalBytes(), 186);
}

TEST_P(HeadsListingTest, AListingOfHeadsReadsTheChosenFileListLater) {
  if (GetParam()) keys_->setPassphrase("pw");
  const std::string key = "users/u1/sets/s1/manifests/7.json";
  LocalBackend backend(dest1_, "Local PC");
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt");
  ASSERT_TRUE(backend.put(key, toBytes(stored(compactManifest("2026-01-01T10:00:00.000", paths)))));
  RealRestoreRunner r = runner();

  // A full listing serves as the reference for both the heads and the list loaded later. It runs
  // before the counter is reset, because it may read the manifest whole.
  std::vector<ManifestInfo> full = r.listManifests();
  ASSERT_EQ(full.size(), 1u);
  ASSERT_EQ(full[0].files.size(), 12u);
  EXPECT_FALSE(full[0].fileListDeferred);

  // The heads come from the first bytes alone: no manifest is read whole.
  *wholeReads_ = 0;
  std::vector<ManifestInfo> heads = r.listManifests(FileEntries::skip);
  EXPECT_EQ(wholeReads_->load(), 0);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].fileListDeferred);
  EXPECT_TRUE(heads[0].files.empty());
  EXPECT_EQ(heads[0].completedAt, full[0].completedAt);
  // Skipping the entries must not cost any other manifest field: both modes give the same object
  // without "files".
  EXPECT_EQ(heads[0].manifest, full[0].manifest);

  // heads[0] itself has to stay deferred, as the cases below start from it again.
  ManifestInfo point = heads[0];
  r.readFileList(point);
  EXPECT_FALSE(point.fileListDeferred);
  EXPECT_EQ(point.manifest, full[0].manifest);
  ASSERT_EQ(point.files.size(), full[0].files.size());
  for (std::size_t i = 0; i < point.files.size(); ++i) {
    EXPECT_EQ(point.files[i].relativePath, full[0].files[i].relativePath);
    EXPECT_EQ(point.files[i].size, full[0].files[i].size);
    EXPECT_EQ(point.files[i].storageKey, full[0].files[i].storageKey);
    EXPECT_EQ(point.files[i].modifiedAt, full[0].files[i].modifiedAt);
  }
  r.readFileList(point);  // read already: nothing to do
  EXPECT_EQ(point.files.size(), 12u);

  // The manifest under that key is no longer the restore point listed.
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: removed
    const char* expected;
  };
  // Order matters: the first case leaves a manifest for the second to remove, and the third writes
  // the key anew. The first is well formed but completed at 11:00 instead of the 10:00 listed, so
  // its list belongs to another run and must not be shown under this point.
  const std::vector<Case> cases = {
      {"written again by another run", stored(compactManifest("2026-01-01T11:00:00.000", {"x.txt"})),
       "changed since"},
      {"removed", std::nullopt, "could not be read again"},
      {"damaged", std::string(R"({"backup_set_id":"s1","files":[{"path":)"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text) {
      ASSERT_TRUE(backend.put(key, toBytes(*c.text)));
    } else {
      ASSERT_TRUE(backend.remove(key));
    }
    ManifestInfo stale = heads[0];
    try {
      r.readFileList(stale);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    // A failed read leaves the point as it was, still deferred and without files, so a partly read
    // or foreign list cannot be taken for the real one.
    EXPECT_TRUE(stale.fileListDeferred);
    EXPECT_TRUE(stale.files.empty());
  }
}

// Bool() supplies false and true, so each TEST_P above runs once per stored form.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, HeadsListingTest, ::testing::Bool());

TEST_F(RestorePointsTest, AListingOfHeadsStillReadsFileListsInAnyOtherForm) {
  // Not compact ("files" not the last key): read whole, as before.
  Json notCompact = manifest("2026-01-01T10:00:00.000");
  // If Json keeps insertion order this key lands after "files"; if it sorts its keys, "started_at"
  // does. Either way "files" is not last.
  notCompact["destination_id"] = "local_pc";
  putManifest(dest1_, 1, notCompact);
  std::vector<ManifestInfo> heads = runner().listManifests(FileEntries::skip);
  ASSERT_EQ(heads.size(), 1u);
  // Skipping entries is a permission, not a promise: the list is filled here although skip was
  // asked for. Callers must go by fileListDeferred, not by the mode they passed.
  EXPECT_FALSE(heads[0].fileListDeferred);
  ASSERT_EQ(heads[0].files.size(), 1u);
  EXPECT_EQ(heads[0].files[0].relativePath, "a.txt");
}

}  // namespace
}  // namespace corvane
