// `encryption status` end to end, in text and JSON mode.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "services/keys/encryption_key_service.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

using EncryptionCli = CliTest;

// Compares the whole text, so it also proves that the verifier, manifest, KDF and fingerprint
// lines are absent when nothing is configured. A change to the closing note must be made here too.
TEST_F(EncryptionCli, StatusWithoutAPassPhrase) {
  CliRun run = cli({"encryption", "status"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out,
            "Encryption: not configured\n"
            "State: locked\n"
            "Active rotation: none\n"
            "\n"
            "Note: the DEK fingerprint is a one-way SHA-256 digest of the active\n"
            "key, truncated to 8 bytes. Use it as a \"did the DEK actually change\n"
            "after rotation?\" check — it never exposes the key itself.\n");
  run = cli({"encryption", "status", "--json"});
  EXPECT_EQ(run.exitCode, 0);
  Json doc = parseJson(run.out);
  // The keys are compared as a list in document order, so adding, dropping or moving one fails the
  // test. The state is locked here, yet "keystore_problem" must not appear: an account without a
  // pass phrase has no keystore problem to report.
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "unlocked", "verifier_version", "manifest_body_encryption",
                                            "kdf", "active_dek_fingerprint", "active_rotation"}));
  EXPECT_EQ(doc["configured"], false);
  EXPECT_EQ(doc["unlocked"], false);
  for (const char* k : {"verifier_version", "manifest_body_encryption", "kdf", "active_dek_fingerprint", "active_rotation"}) {
    EXPECT_TRUE(doc[k].is_null()) << k;
  }
}

// Errors are expected on the output stream, not stderr: with an "error: " prefix in text mode, and
// as an object with one "error" key in JSON mode. The second run puts --json before the command,
// where it must work as well.
TEST_F(EncryptionCli, UsageAndUnknownSubcommand) {
  CliRun run = cli({"encryption"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: Usage: corvane encryption <status>\n");
  run = cli({"--json", "encryption", "rotate"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(parseJson(run.out), (Json{{"error", "Unknown encryption subcommand: rotate"}}));
}

// The frame unlocks from the machine keystore, so a fresh process reports
// the key as unlocked: parameters and fingerprint, never the key.
TEST_F(EncryptionCli, StatusWithAPassPhraseShowsParametersAndFingerprint) {
  EncryptionKeyService& keys = EncryptionKeyService::instance();
  keys.setPassphrase("correct horse battery staple");
  // The expected fingerprint and salt are taken while this process still holds the key, before
  // lock() below.
  const std::string fingerprint = keys.activeDekFingerprint().value_or("");
  const std::string salt = base64Encode(keys.kdfParams()->salt);
  // Locks the service in this process; the runs below must still report the key as unlocked.
  keys.lock();
  // Eight bytes make 16 hex digits, the length the pair loop below counts on.
  ASSERT_EQ(fingerprint.size(), 16u);
  // A 16-byte salt makes 24 base64 characters, padding included, so the six-character prefix is a
  // real cut.
  ASSERT_EQ(salt.size(), 24u);

  CliRun run = cli({"encryption", "status", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  Json doc = parseJson(run.out);
  EXPECT_EQ(doc["configured"], true);
  EXPECT_EQ(doc["unlocked"], true);
  // A pass phrase set now gets a master key envelope, hence version 2 and not 1.
  EXPECT_EQ(doc["verifier_version"], 2);
  EXPECT_EQ(doc["manifest_body_encryption"], "v1");
  EXPECT_EQ(doc["kdf"], (Json{{"algorithm", "argon2id"},
                              {"memory_kib", 65536},
                              {"iterations", 3},
                              {"parallelism", 1},
                              {"salt_b64_prefix", salt.substr(0, 6)}}));
  EXPECT_EQ(doc["active_dek_fingerprint"], fingerprint);
  EXPECT_TRUE(doc["active_rotation"].is_null());

  run = cli({"encryption", "status"});
  std::string pairs;
  // Builds the expected pairs apart from the command's own loop: 16 digits give eight pairs joined
  // by seven colons.
  for (std::size_t i = 0; i < 16; i += 2) pairs += (i ? ":" : "") + fingerprint.substr(i, 2);
  const std::string expected = "Encryption: configured\n"
                               "State: unlocked\n"
                               "Verifier version: 2 (master-key indirection)\n"
                               "Manifest body encryption: enabled (every new manifest is body-encrypted)\n"
                               "KDF: argon2id (m=65536KiB, t=3, p=1, salt=" +
                               salt.substr(0, 6) + "...)\nActive DEK fingerprint: SHA-256(key) first 8 bytes = " +
                               pairs + "\nActive rotation: none\n\nNote: ";
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // note is compared in full by the first test.
  EXPECT_EQ(run.out.rfind(expected, 0), 0u) << run.out;
}

// An open rotation names the sets of other devices it leaves out (their
// owners keep their keys); this machine's own sets are not counted.
TEST_F(EncryptionCli, AnOpenRotationSaysHowManySetsOfOtherDevicesItLeavesOut) {
  // The device id must equal the owner of "own" below; that match is what makes the set this
  // machine's, leaving only "theirs" to be counted.
  db().saveSetting("device_id", "device-here");
  db().saveBackupSet(BackupSet({.id = "own", .name = "Mine", .owningDeviceId = "device-here"}));
  db().saveBackupSet(
      BackupSet({.id = "theirs", .name = "Theirs", .owningDeviceId = "device-there", .isRemoteMirror = true}));
  // Seeds one manifest row under "rot-1" without beginning a rotation through the key service. The
  // row alone makes the rotation active, with 0 of 1 manifests done, and no start is recorded, so
  // the text says "started unknown".
  db().seedDekRotationManifests({{"own", "local", "users/u/sets/own/manifests/1.json"}}, "rot-1");

  CliRun run = cli({"encryption", "status"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // Looks for both lines as one string, so the left-out line must follow the rotation line
  // directly, with its two-space indent and the singular "1 set".
  EXPECT_NE(run.out.find("Active rotation: rot-1 (0/1 manifests done, started unknown)\n"
                         "  1 set of another device left out: it stays under its owner's key\n"),
            std::string::npos)
      << run.out;

  run = cli({"encryption", "status", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // JSON carries the bare count, where the text has a sentence.
  EXPECT_EQ(parseJson(run.out)["active_rotation"]["other_device_sets_left_out"], 1) << run.out;
}

}  // namespace
}  // namespace corvane::clitest
