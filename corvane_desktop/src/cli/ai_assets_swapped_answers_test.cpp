// `corvane ai-assets backup` and `restore` through the real executable when
// the vector store or the account answers with the answer to another
// request, well-formed and often genuine: another namespace's vectors,
// another index's description, an earlier registration or snapshot record
// repeated, two upload addresses swapped, a short snapshot's record without
// its mark. The backup fails (nothing is recorded over the wrong answer), no
// restore says ✓ over other vectors, and every snapshot that was recorded
// still restores exactly what its backup read.

#include <gtest/gtest.h>

#include <memory>

#include "cli/ai_assets_proxy_test_fixture.h"

namespace corvane::clitest {
namespace {

class AiSwappedAnswersTest : public AiHostileServerTest {
 protected:
  // "docs" with its own vectors in "team" (other values than the default
  // namespace's vectors of the same ids), and a second index "other".
  void seedTwoIndexes(int count = 130) {
    seedIndex(count);
    std::vector<standin::StandinVector> team;
    for (int i = 0; i < 12; ++i) team.push_back({"id-" + std::to_string(i), {-1.0f * i, 7.0f, 0.125f, 3.0f}, std::nullopt});
    pinecone_->upsert("docs", "team", team);
    pinecone_->createIndex("other", 4);
    pinecone_->upsert("other", "", {{"o-1", {1, 2, 3, 4}, std::nullopt}});
  }

  Backup backupOf(const std::string& connection, const std::string& index) {
    Backup b;
    b.run = ai({"ai-assets", "backup", "--connection", connection, "--index", index, "--json"});
    const auto start = b.run.out.rfind("\n{");
    if (start != std::string::npos) b.result = Json::parse(b.run.out.substr(start + 1), nullptr, false);
    return b;
  }

  // The body of the next reply to a request whose target holds `piece`, as
  // the upstream sent it.
  std::shared_ptr<std::string> capture(FaultHttpServer& proxy, const std::string& method, const std::string& piece) {
    auto body = std::make_shared<std::string>();
    proxy.addRule(method, piece, FaultAction::forward().rewriteBody([body](const std::string& b) {
      *body = b;
      return b;
    }));
    return body;
  }

  std::int64_t snapshotRows() { return backend_->query("SELECT COUNT(*) AS n FROM ai_snapshots")[0]["n"]; }

  std::size_t vaultPuts() {
    std::size_t n = 0;
    for (const auto& r : backend_->requests())
      n += r["method"] == "PUT" && r["path"].get<std::string>().rfind("/storage/v1/vault/", 0) == 0;
    return n;
  }

  // Every vector of the default namespace of "docs" given new values, so the
  // next snapshot shares no chunk but the unchanged tail with the earlier ones.
  void reshape(int round) {
    std::vector<standin::StandinVector> changed = pinecone_->vectors("docs", "");
    for (auto& v : changed) v.values[0] = static_cast<float>(round) * 1000.0f + v.values[0];
    pinecone_->upsert("docs", "", changed);
  }

  void expectRestoresExactly(const std::string& connection, const Backup& b, const std::string& copy) {
    CliRun run = restore(connection, b.result, copy);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("✓ Restore complete."), std::string::npos) << run.out;
    expectRestoredExactly(copy, [](const std::string&, const std::string&) { return true; });
  }
};

// The vector store answers the namespace or index asked for, or the backup
// fails before anything is registered: a snapshot of "team" filled with the
// default namespace's vectors, or filed under another index's description,
// would restore ✓ with other vectors (or never restore).
TEST_F(AiSwappedAnswersTest, ABackupTakesOnlyTheVectorStoresAnswersToItsOwnRequests) {
  seedTwoIndexes();
  const std::string connection = connect();
  std::map<std::string, Json> defaults;
  for (const auto& v : pinecone_->vectors("docs", "")) {
    defaults[v.id] = Json{{"id", v.id}, {"values", v.values}, {"metadata", v.metadata ? Json(*v.metadata) : Json()}};
  }
  // A fetch of "team" answered with the default namespace's records of the
  // same ids, naming the default namespace or no namespace.
  auto defaultAnswerToTeam = [&](bool named) {
    return [&, named](const SeenRequest& r) -> std::optional<FaultAction> {
      if (r.target.find("/vectors/fetch") == std::string::npos || r.target.find("namespace=team") == std::string::npos) {
        return std::nullopt;
      }
      return FaultAction::forward().rewriteBody([&, named](const std::string& body) {
        Json reply = Json::parse(body);
        for (auto& [id, record] : reply["vectors"].items()) record = defaults.at(id);
        if (named) reply["namespace"] = "";
        else reply.erase("namespace");
        return reply.dump();
      });
    };
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a fetch of \"team\" answered with the default namespace's answer for the same ids",
       [&] { pineconeProxy_->addHandler(defaultAnswerToTeam(true)); },
       "the default namespace, where namespace \"team\" was asked"},
      {"the same answer without its namespace", [&] { pineconeProxy_->addHandler(defaultAnswerToTeam(false)); },
       "the default namespace, where namespace \"team\" was asked"},
      {"a listing of \"team\" answered with the default namespace's page",
       [&] {
         pineconeProxy_->addHandler([&](const SeenRequest& r) -> std::optional<FaultAction> {
           if (r.target.find("/vectors/list") == std::string::npos || r.target.find("namespace=team") == std::string::npos) {
             return std::nullopt;
           }
           return FaultAction::forward().rewriteBody([](const std::string& body) {
             Json reply = Json::parse(body);
             reply["namespace"] = "";
             return reply.dump();
           });
         });
       },
       "the default namespace, where namespace \"team\" was asked"},
      {"the description of \"docs\" answered with the description of \"other\"",
       [&] {
         pineconeProxy_->addRule("GET", "/indexes/docs", FaultAction::forward().rewriteBody([](const std::string& body) {
           Json reply = Json::parse(body);
           reply["name"] = "other";
           return reply.dump();
         }), -1);
       },
       "describes the index \"other\", where \"docs\" was asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pineconeProxy_->clearRules();
    c.arrange();
    const Backup b = backup(connection);
    EXPECT_EQ(b.run.exitCode, 1) << b.run.out;
    ASSERT_TRUE(b.result.is_object()) << b.run.out;
    const std::string error = b.result.value("error", "");
    EXPECT_EQ(error.rfind("Backup failed: VectorDbException: Pinecone ", 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(b.run.out.find("✓"), std::string::npos) << b.run.out;
    EXPECT_EQ(backend_->query("SELECT COUNT(*) AS n FROM ai_assets")[0]["n"], 0);
    EXPECT_EQ(snapshotRows(), 0);
    EXPECT_TRUE(fs::is_empty(tmp_));
  }

  // Answered as asked, the same backup restores both namespaces exactly.
  pineconeProxy_->clearRules();
  const Backup good = backup(connection);
  ASSERT_EQ(good.run.exitCode, 0) << good.run.out;
  expectRestoresExactly(connection, good, "docs-copy");
}

// The account answers the records and addresses the backup asked for, or
// the backup fails: an earlier registration repeated would file the snapshot
// under another index's asset, an earlier snapshot record repeated would
// hand over another snapshot's id (and its kept seals), and swapped upload
// addresses would store each chunk under the other's name. Every snapshot
// recorded before still restores exactly, and a clean backup afterwards does
// too (nothing was stored under a wrong name for it to deduplicate onto).
TEST_F(AiSwappedAnswersTest, ABackupTakesOnlyTheAccountsAnswersToItsOwnRequests) {
  seedTwoIndexes(1500);  // a snapshot of many chunks
  const std::string connection = connect();
  const std::string display = "pinecone connection";

  // The earlier answers a proxy will repeat: the registration of "other",
  // and the record of the first snapshot of "docs".
  auto otherAsset = capture(*backendProxy_, "POST", "action=register");
  const Backup other = backupOf(connection, "other");
  ASSERT_EQ(other.run.exitCode, 0) << other.run.out;
  ASSERT_FALSE(otherAsset->empty());
  auto firstRecord = capture(*backendProxy_, "POST", "action=snapshot");
  const Backup first = backup(connection);
  ASSERT_EQ(first.run.exitCode, 0) << first.run.out;
  ASSERT_FALSE(firstRecord->empty());
  const std::string firstSeals =
      db().getSetting("vault_snapshot_seals:" + first.result["snapshot_id"].get<std::string>()).value_or("");
  ASSERT_FALSE(firstSeals.empty());
  const auto firstState = pinecone_->vectors("docs", "");

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the registration answered with the earlier registration of \"other\"",
       [&] { backendProxy_->addRule("POST", "action=register", FaultAction::reply(200, *otherAsset), -1); },
       "Backup failed: Bad state: The account answered the registration of the asset \"" + display +
           " / docs\" with a record whose name is \"" + display + " / other\", where \"" + display +
           " / docs\" was asked: an answer to another request. Nothing of it was kept."},
      {"the snapshot record answered with the earlier record of the first snapshot",
       [&] { backendProxy_->addRule("POST", "action=snapshot", FaultAction::reply(200, *firstRecord), -1); },
       "Backup failed: Bad state: The account answered the record of the snapshot of "},
      {"two upload addresses answered swapped",
       [&] {
         backendProxy_->addRule("POST", "/backup-init", FaultAction::forward().rewriteBody([](const std::string& body) {
           Json reply = Json::parse(body);
           Json& urls = reply["data"]["presigned_urls"];
           if (urls.size() >= 2) std::swap(urls[0]["url"], urls[1]["url"]);
           return reply.dump();
         }), -1);
       },
       "Backup failed: Bad state: The vault's upload address for the chunk "},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each backup is of a changed index: other snapshots, new chunks.
    reshape(++round);
    backendProxy_->clearRules();
    const std::int64_t before = snapshotRows();
    const std::size_t puts = vaultPuts();
    c.arrange();
    const Backup b = backup(connection);
    EXPECT_EQ(b.run.exitCode, 1) << b.run.out;
    ASSERT_TRUE(b.result.is_object()) << b.run.out;
    EXPECT_EQ(b.result.value("error", "").rfind(c.error, 0), 0u) << b.run.out;
    EXPECT_EQ(b.run.out.find("✓"), std::string::npos) << b.run.out;
    EXPECT_TRUE(fs::is_empty(tmp_));
    if (c.name.find("upload addresses") != std::string::npos) {
      // Refused before the chunk went anywhere.
      EXPECT_EQ(vaultPuts(), puts);
      EXPECT_EQ(snapshotRows(), before);
    }
    // The first snapshot kept its own seals, and restores exactly what it read.
    EXPECT_EQ(db().getSetting("vault_snapshot_seals:" + first.result["snapshot_id"].get<std::string>()), firstSeals);
  }

  backendProxy_->clearRules();
  CliRun firstBack = restore(connection, first.result, "first-copy");
  ASSERT_EQ(firstBack.exitCode, 0) << firstBack.out;
  const auto firstCopy = pinecone_->vectors("first-copy", "");
  ASSERT_EQ(firstCopy.size(), firstState.size());
  for (std::size_t i = 0; i < firstCopy.size(); ++i) {
    EXPECT_EQ(firstCopy[i].id, firstState[i].id);
    EXPECT_EQ(firstCopy[i].values, firstState[i].values);
  }
  // The asset of "other" holds its one snapshot, which restores.
  CliRun otherSnapshots = ai({"ai-assets", "snapshots", "--asset", other.result["asset_id"], "--json"});
  EXPECT_EQ(parseJson(otherSnapshots.out)["snapshots"].size(), 1u) << otherSnapshots.out;
  CliRun otherBack = restore(connection, other.result, "other-copy");
  ASSERT_EQ(otherBack.exitCode, 0) << otherBack.out;
  EXPECT_EQ(pinecone_->vectors("other-copy", "").size(), 1u);

  // A clean backup of the changed index restores exactly.
  const Backup clean = backup(connection);
  ASSERT_EQ(clean.run.exitCode, 0) << clean.run.out;
  expectRestoresExactly(connection, clean, "clean-copy");
}

// A snapshot the backup found short is recorded with its mark; served
// without it (or with other counts), its restore is refused before anything
// is downloaded, never restored as whole with ✓.
TEST_F(AiSwappedAnswersTest, AShortSnapshotServedWithoutItsMarkIsRefused) {
  seedIndex(33);  // 33 + 7 vectors
  const std::string connection = connect();
  pinecone_->dropFromFetch({"id-20"});  // of the default namespace only
  const Backup b = backup(connection);
  ASSERT_EQ(b.run.exitCode, 1) << b.run.out;
  ASSERT_EQ(b.result["incomplete"], true) << b.run.out;
  pinecone_->clearSwitches();
  const Json record =
      parseJson(ai({"ai-assets", "snapshots", "--asset", b.result["asset_id"], "--json"}).out)["snapshots"][0];
  ASSERT_EQ(record["metadata"]["vector_count"], 39);

  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
  };
  const std::vector<Case> cases = {
      {"the mark taken out", [](Json& r) {
         r["metadata"].erase("incomplete");
         r["metadata"].erase("incomplete_reasons");
       }},
      {"the mark set to false", [](Json& r) { r["metadata"]["incomplete"] = false; }},
      {"the index's count made the snapshot's", [](Json& r) {
         r["metadata"].erase("incomplete");
         r["metadata"]["index_vector_count"] = 39;
       }},
      {"the mark and the count seal taken out, the record made an older one", [](Json& r) {
         r["metadata"].erase("incomplete");
         r["metadata"].erase("count_seal");
         r["metadata"]["seal_version"] = 1;
       }},
  };
  int n = 0;
  for (const bool thisMachine : {true, false}) {
    // Without this machine's copy of the seals, the record's own seals and
    // the file's manifest line still tell.
    if (!thisMachine) db().db().execute("DELETE FROM settings WHERE key LIKE 'vault_snapshot_seals:%'");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (thisMachine ? " (this machine)" : " (without this machine's copy of the seals)"));
      Json served = record;
      c.edit(served);
      backendProxy_->clearRules();
      backendProxy_->addRule("GET", "action=snapshots", FaultAction::reply(200, Json{{"snapshots", {served}}}.dump()), -1);
      const std::string copy = "copy-" + std::to_string(++n);
      CliRun run = restore(connection, b.result, copy);
      EXPECT_EQ(run.exitCode, 1) << run.out;
      EXPECT_NE(run.out.find("error: Restore failed: Bad state: Snapshot " + record["id"].get<std::string>() +
                             " as the account served it is not the snapshot asked for: "),
                std::string::npos)
          << run.out;
      EXPECT_EQ(run.out.find("✓"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("Restore complete"), std::string::npos) << run.out;
      EXPECT_FALSE(pinecone_->hasIndex(copy));
      EXPECT_TRUE(fs::is_empty(tmp_));
    }
  }

  // As recorded, it restores what it holds and says what it lacks.
  backendProxy_->clearRules();
  CliRun whole = restore(connection, b.result, "copy-as-recorded");
  EXPECT_EQ(whole.exitCode, 0) << whole.out;
  EXPECT_NE(whole.out.find("⚠ Restore complete, but the snapshot is INCOMPLETE: it holds 39 of the 40 vectors"),
            std::string::npos)
      << whole.out;
  expectRestoredExactly("copy-as-recorded", [](const std::string& ns, const std::string& id) {
    return !ns.empty() || id != "id-20";
  });
}

}  // namespace
}  // namespace corvane::clitest
