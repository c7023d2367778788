// Every damage inside an index record is found and the index rebuilt from
// its pack, whichever restore point needs it, through the real executable
// on a plain and an encrypted set. The index of the first run's pack lists
// three files, two of which only that first (older) point holds; one record
// is then damaged so that the index still parses and stays in step with its
// pack:
//  - the last record's length made shorter (a reader gets a body cut short);
//  - one record's chunk id copied onto another (one file hidden, another
//    read from the wrong bytes);
//  - one chunk id changed, of content only the older point uses.
// A restore of the older point records no damage against the pack (its
// bytes are intact) and rebuilds an index it proves wrong; the next backup
// (its clean-up) rebuilds an index that hides content any point needs; then
// every point restores byte-identical, the pack is byte for byte what was
// stored, and no damage is recorded.
#include <cstring>

#include "cli/keystore_encryption_test_fixture.h"
#include "cli/store_check_test_fixture.h"
#include "hashing/content_hasher.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

enum class Damage { lengthShortened, idCopied, idChanged };

struct DamageCase {
  Damage damage;
  bool encrypted;
};

constexpr std::size_t kHeader = 16;
constexpr std::size_t kRecord = 48;

// The place (from 0) of the record listing `content`'s chunk id; -1 when none.
int recordOf(const std::string& idx, const std::string& content) {
  const Sha256Digest id = sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  for (std::size_t at = kHeader, record = 0; at + kRecord <= idx.size(); at += kRecord, ++record) {
    if (std::memcmp(id.data(), idx.data() + at, id.size()) == 0) return static_cast<int>(record);
  }
  return -1;
}

class IndexRecordDamageE2eTest : public CliTest, public ::testing::WithParamInterface<DamageCase> {
 protected:
  std::vector<std::string> damageRecords(const fs::path& store) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(store)) {
      if (e.path().filename().string().find(".damaged-") != std::string::npos) found.push_back(e.path().string());
    }
    return found;
  }
};

TEST_P(IndexRecordDamageE2eTest, ADamagedRecordIsRebuiltAndEveryPointRestores) {
  const DamageCase c = GetParam();
  if (c.encrypted) setUpKeystoreEncryption(db(), "correct horse");
  const fs::path src = folder("Source");
  const fs::path store = folder("store");
  // Each file its own random content (no one a prefix of another), of
  // distinct lengths.
  const std::map<std::string, std::string> first{{"kept.txt", randomBytes(30000, 11)},
                                                  {"older-a.bin", randomBytes(41000, 12)},
                                                  {"older-b.bin", randomBytes(52000, 13)}};
  for (const auto& [name, content] : first) writeFile(src / name, content);
  CliRun run = cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path", store.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const fs::path idx = onlyFileEndingWith(store, ".idx");
  const fs::path pack = onlyFileEndingWith(store, ".pack");
  const std::string idxBytes = readFile(idx);
  const std::string packBytes = readFile(pack);
  ASSERT_EQ(idxBytes.size(), kHeader + 3 * kRecord);

  // The second point holds kept.txt and a new file: the two older files
  // are only the first point's, and gone from the source.
  fs::remove(src / "older-a.bin");
  fs::remove(src / "older-b.bin");
  writeFile(src / "newer.txt", "the second point's own file\n");
  run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::map<std::string, std::string> second{{"kept.txt", first.at("kept.txt")},
                                                   {"newer.txt", "the second point's own file\n"}};

  std::string damaged = idxBytes;
  const int a = recordOf(idxBytes, first.at("older-a.bin"));
  const int b = recordOf(idxBytes, first.at("older-b.bin"));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  switch (c.damage) {
    case Damage::lengthShortened: {
      // The last record (in step whatever its length), 7 bytes shorter.
      const std::size_t at = kHeader + 2 * kRecord + 40;
      std::uint64_t length = 0;
      std::memcpy(&length, damaged.data() + at, 8);
      length -= 7;
      std::memcpy(damaged.data() + at, &length, 8);
      break;
    }
    case Damage::idCopied:
      std::memcpy(damaged.data() + kHeader + kRecord * static_cast<std::size_t>(b),
                  idxBytes.data() + kHeader + kRecord * static_cast<std::size_t>(a), 32);
      break;
    case Damage::idChanged:
      damaged[kHeader + kRecord * static_cast<std::size_t>(b) + 5] ^= 0x10;
      break;
  }
  writeFile(idx, damaged);

  // The older point read through the damaged index: nothing is blamed on
  // the pack.
  const auto points = [&] {
    const CliRun listed = cli({"restore", "list", "Docs", "--json"});
    EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
    std::vector<std::int64_t> versions;
    const Json listing = parseJson(listed.out);
    for (const Json& m : listing["manifests"]) versions.push_back(m["version_ts"].get<std::int64_t>());
    std::sort(versions.begin(), versions.end());
    return versions;
  };
  const std::vector<std::int64_t> before = points();
  ASSERT_EQ(before.size(), 2u);
  run = cli({"restore", "run", "Docs", "--output", (scratch() / "older").string(), "--version",
             std::to_string(before[0])});
  EXPECT_EQ(run.out.find("recorded as"), std::string::npos) << run.out << run.err;
  EXPECT_TRUE(damageRecords(store).empty()) << run.out;

  // The next backup: what it finds at fault is rebuilt from the pack.
  writeFile(src / "third.txt", "a third run\n");
  run = cli({"backup", "start", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  std::map<std::string, std::string> third = second;
  third["third.txt"] = "a third run\n";

  // Every point restores byte-identical; the pack and its index are as
  // stored; nothing is recorded as damaged.
  const std::vector<std::int64_t> after = points();
  ASSERT_EQ(after.size(), 3u);
  const std::vector<std::map<std::string, std::string>> expected{first, second, third};
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i]);
    const fs::path out = scratch() / ("restored-" + std::to_string(after[i]));
    run = cli({"restore", "run", "Docs", "--output", out.string(), "--version", std::to_string(after[i])});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(filesBelow(out / "Source"), expected[i]);
  }
  EXPECT_EQ(readFile(pack), packBytes);
  EXPECT_EQ(readFile(idx), idxBytes);
  EXPECT_TRUE(damageRecords(store).empty());
}

std::string damageCaseName(const ::testing::TestParamInfo<DamageCase>& info) {
  static const char* const kDamage[] = {"LengthShortened", "IdCopied", "IdChanged"};
  return std::string(kDamage[static_cast<int>(info.param.damage)]) + (info.param.encrypted ? "Encrypted" : "Plain");
}

INSTANTIATE_TEST_SUITE_P(
    PlainAndEncrypted, IndexRecordDamageE2eTest,
    ::testing::Values(DamageCase{Damage::lengthShortened, false}, DamageCase{Damage::lengthShortened, true},
                      DamageCase{Damage::idCopied, false}, DamageCase{Damage::idCopied, true},
                      DamageCase{Damage::idChanged, false}, DamageCase{Damage::idChanged, true}),
    damageCaseName);

}  // namespace
}  // namespace corvane::clitest
