// `corvane ai-assets` through the real executable against the account-backend
// and Pinecone stand-ins on loopback: connect, connections, backup,
// snapshots and restore from the vault into a new index whose vectors equal
// the source's; two machines of one account and a machine of another
// account backing up the same index; Ctrl+C and SIGTERM at each step; the
// usage refusals; and the local scan.

#include <gtest/gtest.h>

#include "cli/ai_assets_cli_test_fixture.h"
#include "platform/temporary_owner.h"

namespace corvane::clitest {
namespace {

using AiAssetsCommandTest = AiCliTest;

TEST_F(AiAssetsCommandTest, ConnectBackupSnapshotsAndRestoreFromTheVaultIntoANewIndex) {
  seedIndex(230);

  // A literal key works, with a warning; it is never printed.
  CliRun literal = ai({"ai", "connect", "--provider", "pinecone", "--api-key", pinecone_->apiKey()});
  ASSERT_EQ(literal.exitCode, 0) << literal.out << literal.err;
  EXPECT_NE(literal.err.find("visible"), std::string::npos) << literal.err;
  EXPECT_EQ(literal.out.find(pinecone_->apiKey()), std::string::npos);
  EXPECT_NE(literal.out.find("Testing pinecone connection...\n✓ Connected. Found 1 indexes:\n  - docs (dim=4)\nSaving connection...\n"
                             "✓ Connection saved. ID: "),
            std::string::npos)
      << literal.out;
  EXPECT_NE(literal.out.find("  Use: corvane ai-assets backup --connection "), std::string::npos);

  const std::string connection = connect();
  CliRun list = ai({"ai-assets", "connections", "--json"});
  ASSERT_EQ(list.exitCode, 0);
  Json connections = parseJson(list.out)["connections"];
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[1]["display_name"], "pinecone connection");
  EXPECT_FALSE(connections[1].contains("encrypted_credential"));

  CliRun backup = ai({"ai-assets", "backup", "--connection", connection, "--index", "docs", "--json"});
  ASSERT_EQ(backup.exitCode, 0) << backup.out << backup.err;
  Json result = lastJson(backup.out);
  EXPECT_GT(result["chunk_count"].get<int>(), 0);
  EXPECT_EQ(result["new_chunk_count"], result["chunk_count"]);
  const std::string asset = result["asset_id"], snapshot = result["snapshot_id"];
  EXPECT_TRUE(fs::is_empty(tmp_));  // the snapshot folder is gone

  CliRun snaps = ai({"ai-assets", "snapshots", "--asset", asset, "--json"});
  ASSERT_EQ(snaps.exitCode, 0);
  Json recorded = parseJson(snaps.out)["snapshots"];
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["metadata"]["vector_count"], 237);
  EXPECT_EQ(recorded[0]["metadata"]["virtual_path"],
            "ai/vector_db/pinecone/docs/" + recorded[0]["version_label"].get<std::string>() + ".jsonl");

  // A second backup of the unchanged index sends only what changed (the
  // manifest line's time): most of it deduplicates.
  CliRun again = ai({"ai-assets", "backup", "--connection", connection, "--index", "docs"});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  EXPECT_NE(again.out.find("% deduped)"), std::string::npos);
  EXPECT_NE(again.out.find("\r  Chunked: "), std::string::npos);

  CliRun restore = ai({"ai-assets", "restore", "--connection", connection, "--to", "docs-copy", "--snapshot-file",
                       "/nonexistent", "--from-snapshot", snapshot, "--asset", asset});
  ASSERT_EQ(restore.exitCode, 0) << restore.out << restore.err;
  EXPECT_NE(restore.out.find("Pulling snapshot " + snapshot + " from vault...\n  ✓ Vault restore: "), std::string::npos);
  EXPECT_NE(restore.out.find("✓ Restore complete. Verify in your provider dashboard.\n"), std::string::npos);
  for (const std::string ns : {"", "team"}) {
    auto a = pinecone_->vectors("docs", ns), b = pinecone_->vectors("docs-copy", ns);
    ASSERT_EQ(a.size(), b.size()) << ns;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].id, b[i].id);
      EXPECT_EQ(a[i].values, b[i].values);
      EXPECT_EQ(a[i].metadata, b[i].metadata);
    }
  }
  EXPECT_TRUE(fs::is_empty(tmp_));

  // Into an index that exists: refused, and nothing is written to it.
  pinecone_->clearJournal();
  CliRun twice = ai({"ai-assets", "restore", "--connection", connection, "--to", "docs", "--from-snapshot", snapshot,
                     "--asset", asset});
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_NE(twice.out.find("error: Restore failed: VectorDbException: Pinecone index \"docs\" already exists"),
            std::string::npos)
      << twice.out;
  for (const auto& e : pinecone_->journal()) EXPECT_NE(e["method"], "POST");
  EXPECT_TRUE(fs::is_empty(tmp_));

  CliRun deleted = ai({"ai-assets", "connections", "delete", connection});
  EXPECT_EQ(deleted.exitCode, 0);
  EXPECT_EQ(deleted.out, "✓ Connection deleted.\n");
}

// Log Out removes the device key and the next sign-in registers again, and
// the account hands out a new key for the same device: the snapshot and the
// stored connection made before stay usable (the earlier key is kept), the
// next backup stores under the new key, and a machine that never held the
// earlier key is still refused by name.
TEST_F(AiAssetsCommandTest, ASnapshotMadeBeforeALogOutAndSignInRestoresAfterIt) {
  // The key as a build before this one stored it: not kept anywhere else.
  db().db().execute("DELETE FROM settings WHERE key LIKE 'device_key_kept:%'");
  seedIndex(20);
  const std::string connection = connect();
  CliRun backup = ai({"ai-assets", "backup", "--connection", connection, "--index", "docs", "--json"});
  ASSERT_EQ(backup.exitCode, 0) << backup.out << backup.err;
  const Json before = lastJson(backup.out);
  const std::string deviceId = db().getSetting("device_id").value_or("");
  const std::string keyBefore = db().getSetting("device_key").value_or("");

  // Log Out, as the window's Settings page does; then the sign-in page's
  // sign-in and registration: the same device, a new key.
  db().clearAuth();
  EXPECT_FALSE(db().getSetting("device_key"));
  seedMachine(db(), "ada@example.com", "correct horse");
  ASSERT_EQ(db().getSetting("device_id"), deviceId);
  ASSERT_NE(db().getSetting("device_key"), keyBefore);

  CliRun restore = ai({"ai-assets", "restore", "--connection", connection, "--to", "docs-after", "--from-snapshot",
                       before["snapshot_id"], "--asset", before["asset_id"]});
  ASSERT_EQ(restore.exitCode, 0) << restore.out << restore.err;
  expectSameVectors("docs", "docs-after");
  // The stored connection opens too, and the next backup stores under the new key.
  CliRun next = ai({"ai-assets", "backup", "--connection", connection, "--index", "docs", "--json"});
  ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
  EXPECT_EQ(next.out.find("NTSTATUS"), std::string::npos);

  // A machine that never held the earlier key: refused by name, in words a user acts on.
  const Machine other = machine("other", "ada@example.com", "correct horse");
  CliRun crossed = ai({"ai-assets", "restore", "--connection", connection, "--to", "docs-x", "--from-snapshot",
                       before["snapshot_id"], "--asset", before["asset_id"]},
                      "", other.env());
  EXPECT_EQ(crossed.exitCode, 1);
  EXPECT_NE(crossed.out.find("could not be decrypted with this device's key or the earlier device keys this machine "
                             "kept"),
            std::string::npos)
      << crossed.out;
  CliRun foreignConnection = ai({"ai-assets", "backup", "--connection", connection, "--index", "docs"}, "", other.env());
  EXPECT_EQ(foreignConnection.exitCode, 1);
  EXPECT_NE(foreignConnection.out.find("The API key stored with connection \"pinecone connection\" cannot be opened with "
                                       "this device's key or the earlier device keys this machine kept"),
            std::string::npos)
      << foreignConnection.out;
  EXPECT_EQ(foreignConnection.out.find("NTSTATUS"), std::string::npos) << foreignConnection.out;
  EXPECT_FALSE(pinecone_->hasIndex("docs-x"));
}

TEST_F(AiAssetsCommandTest, TwoMachinesOfOneAccountEachRestoreTheirOwnBackupAndAnotherAccountSeesNoChunk) {
  seedIndex(230);
  const std::string connectionA = connect();
  CliRun a = ai({"ai-assets", "backup", "--connection", connectionA, "--index", "docs", "--json"});
  ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
  const Json first = lastJson(a.out);

  // Machine B, a second device of the same account, backs up the same index:
  // it reuses none of A's chunks (they are A's key's) and its snapshot
  // restores exactly.
  const Machine b = machine("b", "ada@example.com", "correct horse");
  const std::string connectionB = connect(b.env());
  CliRun backupB = ai({"ai-assets", "backup", "--connection", connectionB, "--index", "docs", "--json"}, "", b.env());
  ASSERT_EQ(backupB.exitCode, 0) << backupB.out << backupB.err;
  const Json second = lastJson(backupB.out);
  EXPECT_EQ(second["chunk_count"], first["chunk_count"]);
  EXPECT_EQ(second["new_chunk_count"], second["chunk_count"]);
  EXPECT_EQ(second["dedup_savings_bytes"], 0);
  CliRun restoreB = ai({"ai-assets", "restore", "--connection", connectionB, "--to", "docs-b", "--from-snapshot",
                        second["snapshot_id"], "--asset", second["asset_id"]},
                       "", b.env());
  ASSERT_EQ(restoreB.exitCode, 0) << restoreB.out << restoreB.err;
  expectSameVectors("docs", "docs-b");

  // A's snapshot still restores on A; on B it is refused by name.
  CliRun restoreA = ai({"ai-assets", "restore", "--connection", connectionA, "--to", "docs-a", "--from-snapshot",
                        first["snapshot_id"], "--asset", first["asset_id"]});
  ASSERT_EQ(restoreA.exitCode, 0) << restoreA.out << restoreA.err;
  expectSameVectors("docs", "docs-a");
  CliRun crossed = ai({"ai-assets", "restore", "--connection", connectionB, "--to", "docs-x", "--from-snapshot",
                       first["snapshot_id"], "--asset", first["asset_id"]},
                      "", b.env());
  EXPECT_EQ(crossed.exitCode, 1);
  EXPECT_NE(crossed.out.find("could not be decrypted with this device's key or the earlier device keys this machine "
                             "kept (it was stored by another device, or is damaged)"),
            std::string::npos)
      << crossed.out;
  EXPECT_EQ(crossed.out.find("NTSTATUS"), std::string::npos);
  EXPECT_FALSE(pinecone_->hasIndex("docs-x"));
  EXPECT_TRUE(fs::is_empty(b.tmp));

  // Another account's machine: its figures show no chunk of the first account.
  backend_->createUser("grace@example.com", "another horse");
  const Machine c = machine("c", "grace@example.com", "another horse");
  const std::string connectionC = connect(c.env());
  CliRun backupC = ai({"ai-assets", "backup", "--connection", connectionC, "--index", "docs", "--json"}, "", c.env());
  ASSERT_EQ(backupC.exitCode, 0) << backupC.out << backupC.err;
  const Json third = lastJson(backupC.out);
  EXPECT_EQ(third["new_chunk_count"], third["chunk_count"]);
  EXPECT_EQ(third["dedup_savings_bytes"], 0);
}

TEST_F(AiAssetsCommandTest, CtrlCAndSigtermStopEachStepWithinThreeSecondsAndLeaveNoSnapshotInClear) {
  seedIndex(1500);
  const std::string connection = connect();
  CliRun done = ai({"ai-assets", "backup", "--connection", connection, "--index", "docs", "--json"});
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  const Json stored = lastJson(done.out);

  auto journalCount = [&](const std::string& method, const std::string& suffix) {
    int n = 0;
    for (const auto& e : pinecone_->journal()) {
      const std::string p = e["path"];
      if (e["method"] == method && p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
    }
    return n;
  };
  auto rows = [&](const std::string& table) { return backend_->query("SELECT COUNT(*) AS n FROM " + table)[0]["n"].get<int>(); };
  auto tmpHolds = [&](const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
    return false;
  };

  struct Case {
    std::string step;
    int signal;
    // A second signal at once (SIGTERM after the SIGINT: two of one kind
    // sent together may arrive as one): exit now, the folder still goes.
    bool twice = false;
  };
  const std::vector<Case> cases = {{"snapshot", SIGINT},       {"snapshot", SIGTERM},      {"upload", SIGINT},
                                   {"upload", SIGTERM},        {"vault download", SIGINT}, {"index restore", SIGTERM},
                                   {"snapshot", SIGINT, true}, {"vault download", SIGINT, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + " / " + (c.signal == SIGINT ? "SIGINT" : "SIGTERM") + (c.twice ? " twice" : ""));
    const std::string target = "copy-" + std::to_string(++n);
    const std::string name = "run-" + std::to_string(n);
    const int assetsBefore = rows("ai_assets"), snapshotsBefore = rows("ai_snapshots");
    pinecone_->clearJournal();
    std::vector<std::string> args;
    std::function<bool()> reached;
    if (c.step == "snapshot") {
      pinecone_->latencyMs(150);
      pinecone_->holdAfter("/vectors/fetch", 2);
      args = {"ai-assets", "backup", "--connection", connection, "--index", "docs"};
      reached = [&] {
        return tmpHolds("cv_pinecone_") && journalCount("GET", "/vectors/fetch") >= 2 && pinecone_->heldRequests() > 0;
      };
    } else if (c.step == "upload") {
      standin::AccountBackendFault slow;
      slow.method = "PUT";
      slow.pathPrefix = "/storage/v1/vault/";
      slow.delayMs = 400;
      // The first chunk goes through (slowly); the next wait for the signal.
      slow.times = 1;
      backend_->addFault(slow);
      slow.times = 0;
      slow.held = true;
      backend_->addFault(slow);
      // An index of its own: every chunk is new, so every chunk is sent slowly.
      const std::string index = "up-" + std::to_string(n);
      pinecone_->createIndex(index, 4);
      std::vector<standin::StandinVector> vectors;
      for (int i = 0; i < 1500; ++i) vectors.push_back({"v-" + std::to_string(i), {1.0f * n, 0.5f * i, -1.0f, 2.0f}, std::nullopt});
      pinecone_->upsert(index, "", vectors);
      args = {"ai-assets", "backup", "--connection", connection, "--index", index};
      reached = [&] {
        return clitest::readFile(scratch() / "spawned" / (name + ".out")).find("Chunked: 1/") != std::string::npos &&
               backend_->heldRequests() > 0;
      };
    } else if (c.step == "vault download") {
      standin::AccountBackendFault slow;
      slow.method = "GET";
      slow.pathPrefix = "/storage/v1/vault/";
      slow.delayMs = 400;
      slow.times = 0;
      slow.held = true;
      backend_->addFault(slow);
      args = {"ai-assets", "restore", "--connection", connection, "--to", target, "--from-snapshot",
              stored["snapshot_id"], "--asset", stored["asset_id"]};
      reached = [&] { return tmpHolds("cv_ai_restore_") && backend_->heldRequests() > 0; };
    } else {
      pinecone_->latencyMs(150);
      pinecone_->holdAfter("/vectors/upsert", 1);
      args = {"ai-assets", "restore", "--connection", connection, "--to", target, "--from-snapshot",
              stored["snapshot_id"], "--asset", stored["asset_id"]};
      reached = [&] { return journalCount("POST", "/vectors/upsert") >= 1 && pinecone_->heldRequests() > 0; };
    }
    const Spawned child = spawnAi(args, name);
    ASSERT_TRUE(clitest::waitFor(reached, std::chrono::seconds(30))) << child.output();
    ASSERT_TRUE(tmpHolds("cv_")) << "the step holds its snapshot file";
    ::kill(child.pid, c.signal);
    if (c.twice) ::kill(child.pid, SIGTERM);
    // The step's requests are held until the command has taken the signal:
    // the step is still under way when it comes, however loaded the machine.
    EXPECT_TRUE(clitest::waitFor(
        [&] { return clitest::readFile(child.err).find("Interrupted") != std::string::npos; }, std::chrono::seconds(30)))
        << child.output();
    pinecone_->releaseHeld();
    backend_->releaseHeld();
    EXPECT_EQ(clitest::waitExit(child, std::chrono::seconds(3)), 130) << child.output();
    pinecone_->clearSwitches();
    backend_->clearFaults();

    EXPECT_TRUE(fs::is_empty(tmp_)) << "a snapshot in clear was left: " << [&] {
      std::string left;
      for (const auto& e : fs::recursive_directory_iterator(tmp_)) left += e.path().string() + " ";
      return left;
    }();
    const std::string out = clitest::readFile(child.out);
    if (c.twice) {
      EXPECT_NE(clitest::readFile(child.err).find("Interrupted again; exiting now."), std::string::npos) << child.output();
    } else if (c.step == "snapshot" || c.step == "upload") {
      EXPECT_NE(out.find("error: Backup interrupted: no snapshot was recorded, and the local snapshot file was removed."),
                std::string::npos)
          << out;
      EXPECT_EQ(rows("ai_snapshots"), snapshotsBefore);
      if (c.step == "snapshot") {
        EXPECT_EQ(rows("ai_assets"), assetsBefore);
      }
    } else {
      EXPECT_NE(out.find("error: Restore interrupted: \"" + target + "\" was not restored"), std::string::npos) << out;
      EXPECT_FALSE(pinecone_->hasIndex(target)) << "the index the restore created stays";
    }
  }
}

TEST_F(AiAssetsCommandTest, ALaterRunRemovesTheSnapshotFolderOfAKilledRunOfThisMachine) {
  seedIndex(1500);
  const std::string connection = connect();
  pinecone_->latencyMs(150);
  const Spawned child = spawnAi({"ai-assets", "backup", "--connection", connection, "--index", "docs"}, "killed");
  std::string left;
  ASSERT_TRUE(clitest::waitFor(
      [&] {
        for (const auto& e : fs::directory_iterator(tmp_))
          if (e.path().filename().string().rfind("cv_pinecone_", 0) == 0 && !fs::is_empty(e.path())) left = e.path();
        return !left.empty();
      },
      std::chrono::seconds(30)))
      << child.output();
  clitest::killNow(child);  // SIGKILL: nothing of the process runs again
  pinecone_->clearSwitches();
  ASSERT_TRUE(fs::exists(left));

  // A folder of a live process (this test's) and one without an owner tag stay.
  const fs::path live = tmp_ / ("cv_pinecone_" + temporaryOwnerTag(7));
  const fs::path untagged = tmp_ / "cv_pinecone_AbC123";
  fs::create_directories(live);
  fs::create_directories(untagged);

  CliRun next = ai({"ai-assets", "connections"});
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_NE(next.err.find("ai-assets: removed 1 temporary snapshot folder left by a run that did not finish"),
            std::string::npos)
      << next.err;
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(untagged));
}

TEST_F(AiAssetsCommandTest, RefusalsComeBeforeAnythingIsRegistered) {
  seedIndex(3);
  const std::string connection = connect();
  CliRun missing = ai({"ai-assets", "backup", "--connection", connection, "--index", "nope"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.out.find("error: Backup failed: Exception: Index \"nope\" not found.\n"), std::string::npos) << missing.out;

  db().saveSetting("device_id", "");
  CliRun unregistered = ai({"ai-assets", "backup", "--connection", connection, "--index", "docs", "--json"});
  EXPECT_EQ(unregistered.exitCode, 1);
  EXPECT_EQ(parseJson(unregistered.out), Json({{"error", "Device not registered. Run the GUI to register first."}}));
  EXPECT_EQ(backend_->query("SELECT COUNT(*) AS n FROM ai_assets")[0]["n"], 0);

  db().saveSetting("device_key", std::string(62, 'a'));
  EXPECT_EQ(parseJson(ai({"ai", "backup", "--connection", "c", "--index", "i", "--json"}).out),
            Json({{"error", "Could not parse device key."}}));
  EXPECT_EQ(parseJson(ai({"ai", "connect", "--provider", "pinecone", "--api-key", "-", "--json"}, "k\n").out),
            Json({{"error", "Could not parse device key. Re-login through the GUI."}}));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"ai"}, "Usage: corvane ai-assets <scan|list|status|connect|backup|snapshots|restore>"},
      {{"ai-assets", "frobnicate"}, "Unknown ai-assets subcommand: frobnicate"},
      {{"ai-assets", "connections", "delete"}, "Usage: corvane ai-assets connections [list|delete <id>]"},
      {{"ai-assets", "connect", "--provider", "pinecone"},
       "Usage: corvane ai-assets connect --provider <p> --api-key <k> [--name <display-name>] [--endpoint <url>]"},
      {{"ai-assets", "snapshots"}, "Usage: corvane ai-assets snapshots --asset <asset-id>"},
      {{"ai-assets", "restore", "--connection", "c", "--to", "n", "--from-snapshot", "s"},
       "Usage: corvane ai-assets restore --connection <id> --to <new-index-name> [--snapshot-file <local-path>] "
       "[--from-snapshot <snapshot-id> --asset <asset-id>]"},
  };
  for (const Case& c : cases) {
    auto args = c.args;
    args.push_back("--json");
    CliRun run = ai(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(parseJson(run.out), Json({{"error", c.error}})) << run.out;
  }
}

TEST_F(AiAssetsCommandTest, ScanListAndStatusReportThisMachine) {
  CliRun nothing = ai({"ai-assets", "scan"});
  EXPECT_EQ(nothing.exitCode, 0);
  EXPECT_EQ(nothing.out, "Scanned 10 known AI sources — 0 detected on this machine.\n\nNo local AI assets found. (You can "
                         "still connect cloud vector DBs and AI workspace accounts via the customer portal.)\n");
  Json scan = parseJson(ai({"ai-assets", "scan", "--json"}).out);
  EXPECT_EQ(scan["scanned"], 10);
  EXPECT_EQ(scan["detected"], 0);
  EXPECT_EQ(scan["candidates"][0]["detected"], false);

  writeFile(home_ / ".ollama" / "models" / "blob", std::string(1536, 'x'));
  CliRun text = ai({"ai-assets", "scan"});
  EXPECT_NE(text.out.find("ollama          ai_model             1        1.5 KB       " + (home_ / ".ollama/models").string()),
            std::string::npos)
      << text.out;
  // "--type" without its value is a usage error, as for every command.
  EXPECT_EQ(ai({"ai-assets", "list", "--type"}).exitCode, 1);
  Json list = parseJson(ai({"ai-assets", "list", "--json"}).out);
  EXPECT_EQ(list["count"], 1);
  EXPECT_FALSE(list["items"][0].contains("detected"));
  EXPECT_EQ(parseJson(ai({"ai-assets", "list", "--provider", "cursor", "--json"}).out)["count"], 0);
  EXPECT_EQ(ai({"ai-assets", "status"}).out, "Detected:       1 assets, 1.5 KB\n");
}

}  // namespace
}  // namespace corvane::clitest
