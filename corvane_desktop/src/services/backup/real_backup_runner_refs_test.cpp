// A run records its manifest's chunk references for the chunk cleanup; the
// record must list exactly what the stored manifest references, or a
// cleanup could delete a pack the manifest needs.

#include <gtest/gtest.h>

#include <algorithm>

#include "services/backup/real_backup_runner.h"
#include "services/backup/runner_test_fixture.h"
#include "services/catalog/manifest_chunk_refs.h"
#include "services/catalog/manifest_refs_cache.h"

namespace corvane {
namespace {

using namespace backup_testing;

// Sorts the digests so that two lists compare by content, whatever order the lanes finished their
// files in. Repeats are not removed here, so a chunk listed twice on one side only would fail the
// comparison.
std::vector<Sha256Digest> idsOf(const Json& manifest) {
  std::vector<Sha256Digest> ids;
  for (const std::string& text : manifestChunkIds(manifest)) ids.push_back(*chunkIdDigest(text));
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(RunnerTest, EachRunRecordsExactlyItsManifestsReferences) {
  const fs::path root = data_ / "Docs";
  writeFile(root / "a.txt", "alpha");
  writeFile(root / "same.txt", "alpha");
  writeFile(root / "b.bin", std::string(200 * 1024, 'b'));
  writeFile(root / "large.bin", std::string(6 * 1024 * 1024 + 1, 'L'));
  auto local = std::make_shared<LocalBackend>(dest_, "Local Folder");
  const fs::path cacheFolder = scratch_.root() / "refs";

  // The plain run has to come first: the passphrase stays set afterwards, and a plaintext run into
  // a set whose newest manifest is encrypted is refused.
  for (bool encrypted : {false, true}) {
    if (encrypted) keys_->setPassphrase("pw");
    // New content under the same name gives the second manifest a chunk the first lacks, so
    // references left over from the first run cannot pass for the second's.
    writeFile(root / "changing.txt", encrypted ? "second" : "first");
    RealBackupRunnerOptions options;
    options.keys = keys_.get();
    options.packWriter.writer.spoolFolder = scratch_.root();
    options.refsCacheFolder = cacheFolder;
    RealBackupRunner runner(makeSet({root.string()}), kUser, local, options);
    RunnerResult result = runner.run({}, 3);
    ASSERT_TRUE(result.success) << result.errorMessage.value_or("");

    // The lookup takes the stored object's version as well as its key, so it is asked of the
    // destination after the run.
    const std::optional<std::string> version = local->objectVersion(result.manifestKey);
    ASSERT_TRUE(version);
    ManifestRefsCache cache =
        ManifestRefsCache::load(ManifestRefsCache::fileFor(cacheFolder, local->identity(), kUser, kSetId));
    std::vector<Sha256Digest> cached;
    std::optional<ManifestRefsCache::Hit> hit = cache.find(result.manifestKey, *version, cached);
    ASSERT_TRUE(hit) << encrypted;
    std::sort(cached.begin(), cached.end());
    EXPECT_EQ(cached, idsOf(readManifest(result.manifestKey, currentKey()))) << encrypted;
    // Five files but four contents: a.txt and same.txt both hold "alpha" and share one reference.
    EXPECT_EQ(cached.size(), 4u);
    EXPECT_EQ(hit->keyCheck, encrypted ? manifestKeyCheck(*currentKey()) : std::string());
  }
}

}  // namespace
}  // namespace corvane
