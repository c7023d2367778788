// `encryption status` end to end, in text and JSON mode.
#include <gtest/gtest.h>

#include "cli/cli_test_support.h"

namespace corvane::clitest {
namespace {

using EncryptionCli = CliTest;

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

TEST_F(EncryptionCli, UsageAndUnknownSubcommand) {
  CliRun run = cli({"encryption"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: Usage: corvane encryption <status>\n");
  run = cli({"--json", "encryption", "rotate"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(parseJson(run.out), (Json{{"error", "Unknown encryption subcommand: rotate"}}));
}

}  // namespace
}  // namespace corvane::clitest
