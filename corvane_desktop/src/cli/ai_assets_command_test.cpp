// `corvane ai-assets` through the real executable against the account-backend
// and Pinecone stand-ins on loopback: connect, connections, backup,
// snapshots and restore from the vault into a new index whose vectors equal
// the source's; the usage refusals; and the local scan.

#include <gtest/gtest.h>

#include "account_backend/account_backend_server.h"
#include "api/backup_api_client.h"
#include "api/supabase_auth.h"
#include "cli/cli_test_support.h"
#include "net/curl_http_transport.h"
#include "pinecone_standin/pinecone_server.h"

namespace corvane::clitest {
namespace {

class AiAssetsCommandTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    standin::AccountBackendOptions options;
    options.dbPath = (scratch() / "backend.db").string();
    options.apiKey = "anon-key";
    backend_ = std::make_unique<standin::AccountBackendServer>(options);
    backend_->start(0);
    backend_->createUser("ada@example.com", "correct horse");
    BackendEndpoint endpoint;
    endpoint.projectUrl = backend_->rootUrl();
    endpoint.apiKey = "anon-key";
    auto transport = std::make_shared<CurlHttpTransport>();
    SupabaseAuth auth(endpoint, transport);
    AuthResult session = auth.signIn(std::nullopt, "ada@example.com", "correct horse");
    BackupApiClientOptions o;
    o.transport = transport;
    auto api = BackupApiClient::forEndpoint(endpoint, o);
    api->setAuth(session.accessToken, session.refreshToken);
    Json reg = api->registerDevice("PC-01", "10", "1.27.3");

    pinecone_ = std::make_unique<standin::PineconeServer>();
    pinecone_->start(0);

    db().saveSetting("supabase_url", backend_->functionsUrl());
    db().saveSetting("supabase_anon_key", "anon-key");
    db().saveSetting("access_token", session.accessToken);
    db().saveSetting("refresh_token", session.refreshToken);
    db().saveSetting("device_id", reg["data"]["device_id"].get<std::string>());
    db().saveSetting("device_key", reg["data"]["device_key"].get<std::string>());
    db().saveSetting("pinecone_control_plane_url", pinecone_->url());
    home_ = folder("home");
    tmp_ = folder("tmp");
  }
  void TearDown() override {
    pinecone_->stop();
    backend_->stop();
    CliTest::TearDown();
  }

  CliRun ai(const std::vector<std::string>& args, const std::string& input = "",
            std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home_.string());
    env.emplace("USERPROFILE", home_.string());
    env.emplace("TMPDIR", tmp_.string());
    env.emplace("APPDATA", (home_ / "roaming").string());
    env.emplace("LOCALAPPDATA", (home_ / "local").string());
    env.emplace("CORVANE_AI_API_KEY", "");
    return cli(args, input, env);
  }

  void seedIndex(int count) {
    pinecone_->createIndex("docs", 4);
    std::vector<standin::StandinVector> vectors;
    for (int i = 0; i < count; ++i) {
      vectors.push_back({"id-" + std::to_string(i), {0.5f * i, -1.0f, 2.25f, 1e-3f * i},
                         i % 3 ? std::optional<nlohmann::json>() : nlohmann::json{{"i", i}}});
    }
    pinecone_->upsert("docs", "", vectors);
    pinecone_->upsert("docs", "team", {vectors.begin(), vectors.begin() + std::min(count, 7)});
  }

  std::string connect() {
    CliRun run = ai({"ai-assets", "connect", "--provider", "pinecone", "--api-key", "-", "--json"},
                    pinecone_->apiKey() + "\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // Progress lines stay plain; the JSON document follows them.
    auto start = run.out.find("{");
    Json doc = parseJson(run.out.substr(start, run.out.rfind("}") - start + 1));
    return doc["connection"]["id"];
  }

  static Json lastJson(const std::string& out) {
    auto start = out.rfind("\n{");
    return Json::parse(out.substr(start == std::string::npos ? 0 : start + 1));
  }

  std::unique_ptr<standin::AccountBackendServer> backend_;
  std::unique_ptr<standin::PineconeServer> pinecone_;
  fs::path home_, tmp_;
};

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
  Json list = parseJson(ai({"ai-assets", "list", "--type", "--json"}).out);  // "--type" without a value: no filter
  EXPECT_EQ(list["count"], 1);
  EXPECT_FALSE(list["items"][0].contains("detected"));
  EXPECT_EQ(parseJson(ai({"ai-assets", "list", "--provider", "cursor", "--json"}).out)["count"], 0);
  EXPECT_EQ(ai({"ai-assets", "status"}).out, "Detected:       1 assets, 1.5 KB\n");
}

}  // namespace
}  // namespace corvane::clitest
