// A set whose older pack index was replaced with garbage: the next backup
// says so (which index, how many restore points need it), rebuilds the
// index from its pack where the pack's bytes allow it, and the older points
// restore again.
#include "services/backup/runner_test_fixture.h"

namespace corvane::backup_testing {
namespace {

class DamagedIndexTest : public RunnerTest {};

TEST_F(DamagedIndexTest, AGarbageIndexIsReportedAndRebuiltWhereThePackAllows) {
  struct Case {
    const char* name;
    bool encrypted;
    std::vector<std::string> expected;  // in the third run's message
  };
  const std::vector<Case> cases = {
      {"plaintext pack: rebuilt", false, {" was damaged; 2 restore points need it. It was rebuilt from its pack (3 chunks), and those points restore again."}},
      {"encrypted pack: reported", true,
       {" was damaged; 2 restore points need it. Its pack's bytes do not allow a rebuild"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    fs::remove_all(data_);
    if (c.encrypted) keys_->setPassphrase("correct horse");
    const std::optional<Bytes> key = c.encrypted ? currentKey() : std::nullopt;
    const fs::path root = data_ / "Docs";
    // A text that compresses, a file that does not (stored as it is) and
    // one that is empty.
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of the report\n";
    writeFile(root / "report.txt", text);
    writeBytes(root / "photo.raw", patternBytes(70000, 9));
    writeFile(root / "notes.txt", "first notes");
    const BackupSet set = makeSet({root.string()});
    const RunnerResult first = runBackup(set);
    ASSERT_TRUE(first.success) << first.errorMessage.value_or("");
    writeFile(root / "notes.txt", "second notes, longer than the first");
    const RunnerResult second = runBackup(set);
    ASSERT_TRUE(second.success);
    const auto before1 = restore(first.manifestKey, key);
    const auto before2 = restore(second.manifestKey, key);

    // The first run's index, written over with garbage.
    std::vector<std::string> indexes;
    for (const std::string& k : keysUnder("packs")) {
      if (k.ends_with(".idx")) indexes.push_back(k);
    }
    std::sort(indexes.begin(), indexes.end());
    ASSERT_EQ(indexes.size(), 2u);
    const std::string damaged = indexes.front();
    ASSERT_TRUE(backend_->put(damaged, Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e', '!', 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_THROW(restore(first.manifestKey, key), std::runtime_error);

    const RunnerResult third = runBackup(set);
    EXPECT_TRUE(third.success);
    ASSERT_TRUE(third.errorMessage) << "the damage went unreported";
    EXPECT_NE(third.errorMessage->find("The index " + damaged), std::string::npos) << *third.errorMessage;
    for (const std::string& text : c.expected) {
      EXPECT_NE(third.errorMessage->find(text), std::string::npos) << *third.errorMessage;
    }
    if (!c.encrypted) {
      // The older points restore byte for byte, and nothing was stored again.
      EXPECT_EQ(restore(first.manifestKey, key), before1);
      EXPECT_EQ(restore(second.manifestKey, key), before2);
      EXPECT_EQ(third.bytesUploaded, 0);
      // The rebuilt index is the one the writer made.
      EXPECT_EQ(PackIndex::parse(*backend_->get(damaged)).chunkCount(), 3u);
      const RunnerResult fourth = runBackup(set);
      EXPECT_EQ(fourth.errorMessage, std::nullopt);
    } else {
      // What was not rebuilt is stored anew; the newest point restores.
      EXPECT_EQ(restore(third.manifestKey, key), before2);
    }
  }
}

}  // namespace
}  // namespace corvane::backup_testing
