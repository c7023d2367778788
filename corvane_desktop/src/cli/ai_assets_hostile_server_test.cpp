// `corvane ai-assets backup` and `restore` through the real executable with a
// fault-injecting proxy in front of the Pinecone stand-in (control and data
// plane) and another in front of the account-backend stand-in: a chunk list
// cut short, upserts that store nothing, listings that lose or repeat pages,
// statistics that hide namespaces, vectors of the wrong length. Whatever the
// server does, a command that says success has done it whole, and after
// every case a restore that says success gives back exactly the vectors that
// were backed up.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "cli/ai_assets_proxy_test_fixture.h"

namespace corvane::clitest {
namespace {

TEST_F(AiHostileServerTest, AVaultRestoreOfACutChunkListFailsBeforeAnIndexExists) {
  seedIndex(1500);
  const std::string connection = connect();
  const Backup good = backup(connection);
  ASSERT_EQ(good.run.exitCode, 0) << good.run.out << good.run.err;
  CliRun listed = ai({"ai-assets", "snapshots", "--asset", good.result["asset_id"], "--json"});
  ASSERT_EQ(listed.exitCode, 0);
  const Json record = parseJson(listed.out)["snapshots"][0];
  const Json chunks = record["chunk_hashes"];
  // The cuts below need a list long enough to differ from one another: with 5 chunks the first
  // case keeps 5 * 3 / 4 = 3 and the second keeps 4.
  ASSERT_GE(chunks.size(), 5u);

  struct Case {
    std::string name;
    std::size_t keep;  // chunk ids the server still lists
  };
  for (const Case& c : {Case{"cut to three quarters", chunks.size() * 3 / 4}, Case{"last chunk cut", chunks.size() - 1}}) {
    SCOPED_TRACE(c.name);
    Json cut = record;
    // Only the list of hashes is shortened. The rest of the record stays as stored, so the command
    // can still tell how many chunks there should be.
    cut["chunk_hashes"] = Json(std::vector<Json>(chunks.begin(), chunks.begin() + static_cast<long>(c.keep)));
    backendProxy_->clearRules();
    backendProxy_->addRule("GET", "action=snapshots", FaultAction::reply(200, Json{{"snapshots", {cut}}}.dump()), -1);
    // Seeding and earlier cases also left requests in the journal; clearing it makes the POST
    // check below speak of this restore alone.
    pinecone_->clearJournal();
    CliRun run = restore(connection, good.result, "docs-copy");
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("error: Restore failed: Bad state: Snapshot " + record["id"].get<std::string>() +
                           " is incomplete in the vault: its chunk list names " + std::to_string(c.keep) + " of the " +
                           std::to_string(chunks.size()) + " chunks it was stored in. Nothing was restored."),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("✓"), std::string::npos) << run.out;
    EXPECT_FALSE(pinecone_->hasIndex("docs-copy"));
    // Creating an index and upserting vectors are both POST requests, so a journal without one
    // shows that the restore stopped before it changed the target.
    for (const auto& e : pinecone_->journal()) EXPECT_NE(e["method"], "POST") << e.dump();
    EXPECT_TRUE(fs::is_empty(tmp_));
  }

  backendProxy_->clearRules();
  // The same snapshot restores once the rule is gone, which shows that the failures above came
  // from the served list and not from a bad backup.
  CliRun whole = restore(connection, good.result, "docs-copy");
  ASSERT_EQ(whole.exitCode, 0) << whole.out;
  expectRestoredExactly("docs-copy", [](const std::string&, const std::string&) { return true; });
}

// Covers both outcomes of a short upsert count: a batch that is stored when sent again, and one
// that never is.
TEST_F(AiHostileServerTest, ARestoreBelievesTheUpsertCountsTheServerReports) {
  seedIndex(130);  // 130 vectors in the default namespace (batches of 100 and 30), 7 in "team"
  const std::string connection = connect();
  const Backup good = backup(connection);
  ASSERT_EQ(good.run.exitCode, 0) << good.run.out << good.run.err;

  // The second upsert is answered "0 stored" and not passed on: it is sent
  // again, and the restore is whole.
  int upserts = 0;
  pineconeProxy_->addHandler([&](const SeenRequest& r) -> std::optional<FaultAction> {
    if (r.method != "POST" || r.target.find("/vectors/upsert") == std::string::npos) return std::nullopt;
    if (++upserts == 2) return FaultAction::reply(200, "{\"upsertedCount\":0}");
    return std::nullopt;
  });
  CliRun once = restore(connection, good.result, "copy-1");
  ASSERT_EQ(once.exitCode, 0) << once.out;
  // Three batches (100, 30 and the 7 of "team") plus the one sent again make 4 requests.
  EXPECT_EQ(pineconeProxy_->count("POST", "/vectors/upsert"), 4u);
  expectRestoredExactly("copy-1", [](const std::string&, const std::string&) { return true; });

  // Every upsert answered "0 stored": the restore fails, names the
  // shortfall, and the index it made is gone.
  pineconeProxy_->clearRules();
  // The first batch already gets 0 twice, so the message speaks of 100 vectors and batch 1, and
  // the later batches play no part in it.
  pineconeProxy_->addRule("POST", "/vectors/upsert", FaultAction::reply(200, "{\"upsertedCount\":0}"), -1);
  CliRun never = restore(connection, good.result, "copy-2");
  EXPECT_EQ(never.exitCode, 1) << never.out;
  EXPECT_NE(never.out.find("error: Restore failed: VectorDbException: Pinecone upsert stored 0 of 100 vectors of the "
                           "default namespace batch 1, also when sent again; the restore is incomplete."),
            std::string::npos)
      << never.out;
  EXPECT_EQ(never.out.find("Restore complete"), std::string::npos);
  // The index has to be created before the first upsert, so its absence here means that the failed
  // restore removed it again.
  EXPECT_FALSE(pinecone_->hasIndex("copy-2"));
}

// Runs one backup for each way the server can hide vectors, and then restores the partial
// snapshot. Unlike a refused backup, these leave a usable snapshot, so the exit code, the recorded
// reason and the restored content are checked together.
TEST_F(AiHostileServerTest, ABackupThatHoldsLessThanTheIndexSaysSoAndExitsWithOne) {
  seedIndex(135);  // 135 + 7 = 142 vectors
  const std::string connection = connect();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
    // Called with a namespace and an id; true means the vector must be in the restored copy. The
    // default namespace is the empty string.
    std::function<bool(const std::string&, const std::string&)> kept;  // what the snapshot holds
  };
  const std::vector<Case> cases = {
      {"an empty first page that carries a token", [&] { pinecone_->emptyFirstPageWithToken(true); },
       "the default namespace: 0 of 135 vectors written", [](auto&, auto&) { return false; }},
      {"statistics with empty namespaces", [&] { pinecone_->statsNamespaces("empty"); },
       "the index holds 142 vectors; 0 were written", [](auto&, auto&) { return false; }},
      {"statistics without namespaces", [&] { pinecone_->statsNamespaces("absent"); },
       "the index holds 142 vectors; 135 were written", [](const std::string& ns, auto&) { return ns.empty(); }},
      {"a fetch reply missing two ids", [&] { pinecone_->dropFromFetch({"id-50", "id-60"}); },
       "2 listed vectors were missing from the fetch replies: \"id-50\", \"id-60\"",
       [](auto&, const std::string& id) { return id != "id-50" && id != "id-60"; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Switches stay on until they are cleared, so without this a case would run under the faults
    // of the cases before it as well.
    pinecone_->clearSwitches();
    c.arrange();
    const Backup b = backup(connection);
    EXPECT_EQ(b.run.exitCode, 1) << b.run.out;
    // This has to stop the test, since the lines below index into the result as an object.
    ASSERT_TRUE(b.result.is_object()) << b.run.out;
    EXPECT_EQ(b.result["incomplete"], true);
    // Both sides are compared as JSON text. The quotes around id-50 are escaped inside the dumped
    // array, so the reason is dumped too, and its own outer quotes make the match cover a whole
    // array entry.
    EXPECT_NE(b.result["incomplete_reasons"].dump().find(Json(c.reason).dump()), std::string::npos)
        << b.result.dump();
    EXPECT_TRUE(fs::is_empty(tmp_));

    // The snapshot is kept, marked incomplete, and restores exactly what it holds.
    CliRun listed = ai({"ai-assets", "snapshots", "--asset", b.result["asset_id"], "--json"});
    EXPECT_EQ(parseJson(listed.out)["snapshots"][0]["metadata"]["incomplete"], true);
    // The restore runs against a healthy server, so whatever the copy lacks was already lacking in
    // the snapshot.
    pinecone_->clearSwitches();
    // A new target name for each case, copy-1 to copy-4, keeps the vectors of one restore out of
    // the next check.
    const std::string copy = "copy-" + std::to_string(++n);
    CliRun back = restore(connection, b.result, copy);
    ASSERT_EQ(back.exitCode, 0) << back.out;
    expectRestoredExactly(copy, c.kept);
  }

  // In text mode the summary leads with the shortfall instead of success.
  pinecone_->clearSwitches();
  // The same fault as in the second case above, this time without --json, to check the wording
  // meant for people.
  pinecone_->statsNamespaces("empty");
  CliRun text = ai({"ai-assets", "backup", "--connection", connection, "--index", "docs"});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(text.out.find("✓ Snapshot uploaded and protected."), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("⚠ Snapshot uploaded but INCOMPLETE: it holds fewer vectors than the index.\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  Missing:         the index holds 142 vectors; 0 were written\n"), std::string::npos);
}

// Two conditions under which the backup is refused outright: unlike an incomplete one, it stores
// no snapshot row at all.
TEST_F(AiHostileServerTest, ABackupRefusesARepeatedPageTokenAndAVectorOfTheWrongLength) {
  seedIndex(135);
  const std::string connection = connect();

  // Every page of the listing hands out the same token.
  int pages = 0;
  pineconeProxy_->addHandler([&](const SeenRequest& r) -> std::optional<FaultAction> {
    if (r.target.find("/vectors/list") == std::string::npos) return std::nullopt;
    Json ids = Json::array();
    // Page 0 lists id-0 to id-99. Page 1 lists id-100 to id-134 and then starts again at id-0,
    // since (100 + 35) % 135 is 0. The ids therefore repeat as well, yet the expected error is the
    // one about the token.
    for (int i = 0; i < 100; ++i) ids.push_back({{"id", "id-" + std::to_string((pages * 100 + i) % 135)}});
    ++pages;
    return FaultAction::reply(200, Json{{"vectors", ids}, {"pagination", {{"next", "same-token"}}}}.dump());
  });
  const Backup looping = backup(connection);
  EXPECT_EQ(looping.run.exitCode, 1);
  EXPECT_EQ(looping.result["error"], "Backup failed: VectorDbException: Pinecone vectors/list failed: the server "
                                     "returned the same page token twice in the default namespace")
      << looping.run.out;
  // The second reply is the first that can show a repeat, so the listing must stop right there and
  // not ask for a third page.
  EXPECT_EQ(pineconeProxy_->count("GET", "/vectors/list"), 2u);
  // No backup has succeeded in this test yet, so the table must be empty and no difference has to
  // be taken.
  EXPECT_EQ(backend_->query("SELECT COUNT(*) AS n FROM ai_snapshots")[0]["n"], 0);
  EXPECT_TRUE(fs::is_empty(tmp_));

  // A vector of 3 values in an index of dimension 4 could never be loaded
  // back: the backup is refused, naming it.
  pineconeProxy_->clearRules();
  pinecone_->upsert("docs", "team", {{"short-1", {1.0f, 2.0f, 3.0f}, std::nullopt}});
  const Backup shortOne = backup(connection);
  EXPECT_EQ(shortOne.run.exitCode, 1);
  EXPECT_EQ(shortOne.result["error"], "Backup failed: VectorDbException: Vector \"short-1\" in namespace \"team\" "
                                      "has 3 values where the index's dimension is 4; a snapshot holding it could not "
                                      "be restored.")
      << shortOne.run.out;
  EXPECT_EQ(backend_->query("SELECT COUNT(*) AS n FROM ai_snapshots")[0]["n"], 0);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// Sends control sequences in fields that three listing commands print, and looks for their escaped
// form in the output as well as for the absence of the raw bytes.
TEST_F(AiHostileServerTest, ServerTextsReachTheTerminalMadeVisible) {
  seedIndex(10);
  // An index name that clears the screen and rings the bell, a display name
  // that writes the clipboard (OSC 52) and a version label that sets the
  // window title with a C1 control.
  const std::string clearScreen = "docs\x1b[2J\x1b[H\x07";
  const std::string clipboard = "Team\x1b]52;c;ZXZpbA==\x07";
  // The two bytes c2 9d are U+009D in UTF-8. The literal is split after them because a \x escape
  // takes all hex digits that follow, and the 0 of "0;owned" would otherwise become part of it.
  const std::string title = "v1\xc2\x9d" "0;owned\x1b\\";
  pineconeProxy_->addRule(
      "GET", "/indexes",
      FaultAction::reply(200, Json{{"indexes", {{{"name", clearScreen}, {"dimension", 4}, {"host", "h"}}}}}.dump()), -1);
  // The carriage return in the provider and the sequence in the status have no expected text of
  // their own below; the check for raw control bytes covers them.
  backendProxy_->addRule(
      "GET", "action=connection_list",
      FaultAction::reply(200, Json{{"connections", {{{"id", "c-1"}, {"provider", "pinecone\r"}, {"display_name", clipboard},
                                                     {"status", "active\x1b[8m"}}}}}.dump()), -1);
  // The rule answers for whatever asset is asked for, so the "a-1" used below does not have to
  // exist in the account.
  backendProxy_->addRule(
      "GET", "action=snapshots",
      FaultAction::reply(200, Json{{"snapshots", {{{"id", "s-1\x1b[1A\x1b[2K"}, {"version_label", title},
                                                   {"size_bytes", 10}, {"created_at", "2026-12-01\x07"}}}}}.dump()),
      -1);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string shown;  // the hostile text as it must appear
  };
  const std::vector<Case> cases = {
      {{"ai-assets", "connect", "--provider", "pinecone", "--api-key", "-"}, pinecone_->apiKey() + "\n",
       "  - docs\\x1b[2J\\x1b[H\\x07 (dim=4)"},
      {{"ai-assets", "connections", "list"}, "", "Team\\x1b]52;c;ZXZpbA==\\x07"},
      {{"ai-assets", "snapshots", "--asset", "a-1"}, "", "v1\\u009d0;owned\\x1b\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const CliRun run = ai(c.args, c.input);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(hasRawTerminalControl(run.out)) << run.out;
    // Standard error reaches the same terminal, so it is held to the same rule as standard output.
    EXPECT_FALSE(hasRawTerminalControl(run.err)) << run.err;
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
  }
  // A server's error text in a failure line stays off the terminal as bytes it obeys.
  pineconeProxy_->clearRules();
  // Here the control bytes arrive in the body of a 500 reply, which takes the path of failure
  // messages and not that of the index listing.
  pineconeProxy_->addRule("GET", "/indexes", FaultAction::reply(500, "down\x1b]0;owned\x07"), -1);
  const CliRun failed =
      ai({"ai-assets", "connect", "--provider", "pinecone", "--api-key", "-"}, pinecone_->apiKey() + "\n");
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_FALSE(hasRawTerminalControl(failed.out + failed.err)) << failed.out << failed.err;
}

// Fresh tokens defeat the check for a repeated page token, so the listing has to end for another
// reason: an id seen twice, or more ids than the statistics make plausible.
TEST_F(AiHostileServerTest, AListingThatNeverEndsEndsTheBackupAndLeavesNoSnapshot) {
  seedIndex(135);
  const std::string connection = connect();
  struct Case {
    std::string name;
    // The ids of list page `n` (from 0) of the default namespace.
    std::function<std::vector<std::string>(int n)> page;
    std::string error;
  };
  // Gives count consecutive ids, so ids(100, 100) runs from id-100 to id-199.
  auto ids = [](int from, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("id-" + std::to_string(from + i));
    return out;
  };
  // The first case repeats on its third page, where id-0 comes back after 200 different ids. In
  // the second, 11 pages make 1100 ids and the twelfth makes 1200, which passes the 1148 named in
  // the error.
  const std::vector<Case> cases = {
      {"two pages alternating under fresh tokens", [&](int n) { return ids(n % 2 ? 100 : 0, 100); },
       "Backup failed: VectorDbException: Pinecone vectors/list failed: the server listed the vector \"id-0\" of the "
       "default namespace twice"},
      {"ever new ids", [&](int n) { return ids(n * 100, 100); },
       "Backup failed: VectorDbException: Pinecone vectors/list failed: the server listed more than 1148 vectors in the "
       "default namespace, where the index statistics count 135"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pineconeProxy_->clearRules();
    const std::size_t listedBefore = pineconeProxy_->count("GET", "/vectors/list");
    int pages = 0;
    pineconeProxy_->addHandler([&](const SeenRequest& r) -> std::optional<FaultAction> {
      if (r.target.find("/vectors/list") == std::string::npos || r.target.find("namespace=") != std::string::npos) {
        return std::nullopt;
      }
      Json listed = Json::array();
      // The page is built from the counter before it is raised below, so the first reply holds
      // page 0 and hands out token-1.
      for (const std::string& id : c.page(pages)) listed.push_back({{"id", id}});
      const std::string token = "token-" + std::to_string(++pages);
      return FaultAction::reply(200, Json{{"vectors", listed}, {"pagination", {{"next", token}}}}.dump());
    });
    const Backup b = backup(connection);
    EXPECT_EQ(b.run.exitCode, 1) << b.run.out;
    EXPECT_EQ(b.result["error"], c.error) << b.run.out;
    // The proxy's count runs on across the cases, hence the difference. The longer case needs 12
    // requests, so 13 leaves room for one more.
    EXPECT_LE(pineconeProxy_->count("GET", "/vectors/list") - listedBefore, 13u);
    EXPECT_EQ(backend_->query("SELECT COUNT(*) AS n FROM ai_snapshots")[0]["n"], 0);
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
}

// Covers replies that do not end in time or in a reasonable size. The peak memory of the child
// process is measured for the two endless ones, because a correct error alone would not show that
// the reply was dropped early.
TEST_F(AiHostileServerTest, EndlessRepliesEndWithAnErrorAndFlatMemory) {
  seedIndex(130);
  const std::string connection = connect();
  const Backup good = backup(connection);
  ASSERT_EQ(good.run.exitCode, 0) << good.run.out << good.run.err;
  // What a command of this size takes at most: far below the gigabytes an
  // endless reply would take.
  constexpr long kPeakKb = 160 * 1024;

  // An endless list page.
  pineconeProxy_->addRule("GET", "/vectors/list", FaultAction::reply(200, "{\"vectors\":[").endless(' '), -1);
  const Backup list = backup(connection);
  EXPECT_EQ(list.run.exitCode, 1);
  EXPECT_EQ(list.result["error"], "Backup failed: VectorDbException: Pinecone vectors/list failed: the reply of " +
                                      pineconeProxy_->url() + "/data/docs/vectors/list is larger than 4 MiB")
      << list.run.out;
  EXPECT_LT(list.run.maxRssKb, kPeakKb);
  EXPECT_TRUE(fs::is_empty(tmp_));

  // A page trickling a byte at a time ends at the request's time limit.
  db().saveSetting("ai_request_timeout_seconds", "1");
  pineconeProxy_->clearRules();
  pineconeProxy_->addRule("GET", "/vectors/list", FaultAction::reply(200, std::string(4000, ' ')).trickle(2), -1);
  const auto trickleStart = std::chrono::steady_clock::now();
  const Backup trickle = backup(connection);
  // The bound is far looser than the 1 second limit, so a slow machine does not fail the test
  // while a command that waits without end does.
  EXPECT_LT(std::chrono::steady_clock::now() - trickleStart, std::chrono::seconds(20));
  EXPECT_EQ(trickle.run.exitCode, 1) << trickle.run.out;
  EXPECT_NE(trickle.result["error"].get<std::string>().find("no complete answer within 1 s"), std::string::npos)
      << trickle.run.out;
  EXPECT_TRUE(fs::is_empty(tmp_));

  // An error body of 3 MiB is shown cut.
  pineconeProxy_->clearRules();
  // 3u << 20 is 3,145,728 bytes, below the 4 MiB at which a list reply is refused above, so this
  // case is about shortening the message and not about the size limit.
  pineconeProxy_->addRule("GET", "/vectors/list", FaultAction::reply(500, std::string(3u << 20, 'e')), -1);
  const Backup error = backup(connection);
  EXPECT_EQ(error.run.exitCode, 1);
  // Less than 4000 bytes for the whole output means that the body of 3 million bytes was not
  // echoed.
  EXPECT_LT(error.run.out.size(), 4000u) << error.run.out.substr(0, 300);
  EXPECT_NE(error.run.out.find("more bytes left out"), std::string::npos) << error.run.out.substr(0, 300);
  pineconeProxy_->clearRules();

  // An endless vault chunk: the account hands out the address of a server
  // that never stops sending.
  CliRun listed = ai({"ai-assets", "snapshots", "--asset", good.result["asset_id"], "--json"});
  ASSERT_EQ(listed.exitCode, 0);
  // Chunks are fetched from the addresses the account hands out and not through the backend proxy,
  // so the endless chunk needs a server of its own.
  FaultHttpServer vault;
  vault.addRule("GET", "/chunk/", FaultAction::reply(200, "", "application/octet-stream").endless(), -1);
  Json urls = Json::array();
  const Json record = parseJson(listed.out)["snapshots"][0];
  for (const Json& hash : record["chunk_hashes"]) {
    // An address is given for each hash in the record, so the restore gets past asking for them
    // and starts to download. The sig value is a marker that is searched for in the output below.
    urls.push_back({{"hash", hash}, {"url", vault.url() + "/chunk/" + hash.get<std::string>() + "?sig=secret"}});
  }
  backendProxy_->addRule("POST", "action=chunk_urls", FaultAction::reply(200, Json{{"chunk_urls", urls}}.dump()), -1);
  CliRun chunk = restore(connection, good.result, "docs-copy");
  EXPECT_EQ(chunk.exitCode, 1) << chunk.out;
  // The message names only host and port. The text after the last colon of the server's address is
  // its port, which changes from run to run.
  EXPECT_NE(chunk.out.find("the vault server 127.0.0.1:" + vault.url().substr(vault.url().rfind(':') + 1) +
                           " sent more than"),
            std::string::npos)
      << chunk.out;
  // The query part of a chunk address can carry a signature, so it must not turn up in an error
  // message.
  EXPECT_EQ(chunk.out.find("secret"), std::string::npos) << chunk.out;
  EXPECT_LT(chunk.maxRssKb, kPeakKb);
  EXPECT_FALSE(pinecone_->hasIndex("docs-copy"));
  EXPECT_TRUE(fs::is_empty(tmp_));
  vault.stop();
}

// Follows one incomplete snapshot through the listing, the restore and several edited records. The
// listing and the restore both exit with 0, since each did what was asked, but their text must
// carry the shortfall.
TEST_F(AiHostileServerTest, AnIncompleteSnapshotSaysSoWhereverItIsUsed) {
  seedIndex(130);  // 130 + 7 vectors
  const std::string connection = connect();
  pinecone_->dropFromFetch({"id-50", "id-60"});
  const Backup b = backup(connection);
  ASSERT_EQ(b.run.exitCode, 1) << b.run.out;
  ASSERT_EQ(b.result["incomplete"], true) << b.run.out;
  // The dropped ids are served again from here on, so later shortfalls come from the snapshot and
  // not from the server.
  pinecone_->clearSwitches();

  CliRun listed = ai({"ai-assets", "snapshots", "--asset", b.result["asset_id"]});
  EXPECT_EQ(listed.exitCode, 0);
  // 137 vectors less the 2 dropped leave 135. Both were in the default namespace, which gives the
  // 128 of 130 in the restore's text below.
  EXPECT_NE(listed.out.find("  ⚠ INCOMPLETE: 135 of the 137 vectors the index had\n"), std::string::npos) << listed.out;

  CliRun restored = restore(connection, b.result, "copy-1");
  EXPECT_EQ(restored.exitCode, 0) << restored.out;
  EXPECT_NE(restored.out.find("⚠ Restore complete, but the snapshot is INCOMPLETE: it holds 135 of the 137 vectors the "
                              "index had.\n  Missing: the default namespace: 128 of 130 vectors written\n"
                              "  Missing: 2 listed vectors were missing from the fetch replies: \"id-50\", \"id-60\"\n"),
            std::string::npos)
      << restored.out;
  EXPECT_EQ(restored.out.find("✓ Restore complete"), std::string::npos) << restored.out;

  // The record, as the account serves it, rewritten.
  const Json record = parseJson(ai({"ai-assets", "snapshots", "--asset", b.result["asset_id"], "--json"}).out)["snapshots"][0];
  struct Case {
    std::string name;
    // Changes a copy of the record in place; the edited copy is then served as the only snapshot
    // of the asset.
    std::function<void(Json&)> edit;
    std::string error;  // "" : restores
  };
  const std::vector<Case> cases = {
      // Refused before any download: the counts are sealed with the record.
      {"more vectors recorded than the file holds", [](Json& r) { r["metadata"]["vector_count"] = 200; },
       "its vector counts or its incomplete mark are not the ones its backup sealed (the record was changed). Nothing "
       "was restored."},
      {"a size of 0 beside a size kept in the metadata", [](Json& r) { r["size_bytes"] = 0; },
       "is recorded as 0 bytes and as "},
      {"a size of 0 in a record older than the kept size", [](Json& r) {
         r["size_bytes"] = 0;
         r["metadata"].erase("size_bytes");
       }, ""},
  };
  // Starts at 1 because copy-1 was used above; the cases restore into copy-2 to copy-4.
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Working on a copy keeps the edits of one case out of the next.
    Json edited = record;
    c.edit(edited);
    backendProxy_->clearRules();
    backendProxy_->addRule("GET", "action=snapshots", FaultAction::reply(200, Json{{"snapshots", {edited}}}.dump()), -1);
    const std::string copy = "copy-" + std::to_string(++n);
    CliRun run = restore(connection, b.result, copy);
    if (c.error.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.out;
      EXPECT_TRUE(pinecone_->hasIndex(copy));
    } else {
      EXPECT_EQ(run.exitCode, 1) << run.out;
      EXPECT_NE(run.out.find(c.error), std::string::npos) << run.out;
      // The refusal has to come before the index is created, so no target of that name may exist.
      EXPECT_FALSE(pinecone_->hasIndex(copy));
    }
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
}

// Checks that a fetch reply is matched on the id inside each record and not only on the name it is
// listed under. Otherwise id-50 would be stored with foreign values and the count would look
// complete.
TEST_F(AiHostileServerTest, AFetchReplyThatAnswersOneVectorWithAnothersRecordIsNoWholeSnapshot) {
  seedIndex(130);  // 130 + 7 vectors
  const std::string connection = connect();
  // Asked for id-50, the server answers with id-51's record under id-50's name.
  pinecone_->answerFetchWith({{"id-50", "id-51"}});
  const Backup b = backup(connection);
  EXPECT_EQ(b.run.exitCode, 1) << b.run.out;
  ASSERT_TRUE(b.result.is_object()) << b.run.out;
  EXPECT_EQ(b.result["incomplete"], true) << b.run.out;
  EXPECT_NE(b.result["incomplete_reasons"].dump().find(
                Json("1 listed vector was answered with another vector's record and left out: \"id-50\" answered "
                     "with \"id-51\"").dump()),
            std::string::npos)
      << b.result.dump();
  pinecone_->clearSwitches();

  // The snapshot counts distinct vectors, and id-51 once.
  const Json record =
      parseJson(ai({"ai-assets", "snapshots", "--asset", b.result["asset_id"], "--json"}).out)["snapshots"][0];
  // 130 + 7 vectors less id-50 make 136. Counting answers and not distinct vectors would give 137
  // and hide the loss.
  EXPECT_EQ(record["metadata"]["vector_count"], 136);
  // Its restore says what it lacks and never says ✓; the copy holds every
  // other vector with its own values, id-51 with id-51's.
  CliRun restored = restore(connection, b.result, "copy-1");
  EXPECT_EQ(restored.exitCode, 0) << restored.out;
  EXPECT_EQ(restored.out.find("✓ Restore complete"), std::string::npos) << restored.out;
  EXPECT_NE(restored.out.find("⚠ Restore complete, but the snapshot is INCOMPLETE: it holds 136 of the 137 vectors"),
            std::string::npos)
      << restored.out;
  // False only for id-50 of the default namespace: a vector in "team" passes on the first
  // condition, whatever its id.
  expectRestoredExactly("copy-1", [](const std::string& ns, const std::string& id) { return !ns.empty() || id != "id-50"; });
}

// Serves altered records for a stored snapshot, first with this machine's own copy of the seals
// and then without it, and expects a refusal each time. The genuine record is restored last, to
// show that the checks do not refuse it.
TEST_F(AiHostileServerTest, AVaultRestoreBringsBackTheSnapshotAskedForInItsOrderOrNothing) {
  seedIndex(1500);
  const std::string connection = connect();
  const Backup older = backup(connection);
  ASSERT_EQ(older.run.exitCode, 0) << older.run.out << older.run.err;
  // Changes the values of id-7, so the two snapshots hold different content and end up with
  // different chunk lists.
  pinecone_->upsert("docs", "", {{"id-7", {9.0f, 9.0f, 9.0f, 9.0f}, std::nullopt}});
  const Backup newer = backup(connection);
  ASSERT_EQ(newer.run.exitCode, 0) << newer.run.out << newer.run.err;
  // Asks for the record by the asset id of the given backup and takes the first snapshot listed
  // for it.
  auto recordOf = [&](const Backup& b) {
    return parseJson(ai({"ai-assets", "snapshots", "--asset", b.result["asset_id"], "--json"}).out)["snapshots"][0];
  };
  const Json olderRecord = recordOf(older), newerRecord = recordOf(newer);
  ASSERT_GE(newerRecord["chunk_hashes"].size(), 4u);
  // If the lists were equal, serving the older chunks under the newer id would change nothing and
  // the first case would prove nothing.
  ASSERT_NE(olderRecord["chunk_hashes"], newerRecord["chunk_hashes"]);

  // Each record the account may serve for the newer snapshot, restored on
  // this machine, which stored the snapshot and keeps its seals, and on a
  // machine without that copy of them (its database lost, a record of
  // another installation).
  struct Case {
    std::string name;
    // Builds the record when the case runs, starting from copies, so the two originals stay
    // unchanged for the other cases.
    std::function<Json()> served;
    std::string error;       // on this machine
    std::string freshError;  // without this machine's copy of the seals
    bool freshDownloads;     // there, the refusal comes once the file is joined
  };
  // This prefix carries the id of the newer snapshot even when the older one's data is served,
  // since the newer one is what the restore asks for.
  const std::string notAsked = "error: Restore failed: Bad state: Snapshot " + newerRecord["id"].get<std::string>() +
                               " as the account served it is not the snapshot asked for: ";
  const std::string listNotSealed =
      "its chunk list does not carry this device's seal (another snapshot's chunks, its own in another order, or a "
      "list another device stored). Nothing was restored.";
  const std::string stripped =
      "its record lacks the seals this machine keeps for the snapshot it stored (they were taken out of it). Nothing "
      "was restored.";
  const std::string fileSaysSealed =
      "the file was stored by a backup that sealed its record, and the record does not carry its seals (they were "
      "taken out of it). Nothing was restored.";
  // Takes its argument by value, so the caller's record keeps its seals.
  auto withoutSeals = [](Json r) {
    for (const char* key : {"chunk_list_seal", "content_seal", "count_seal", "seal_version"}) r["metadata"].erase(key);
    return r;
  };
  const std::vector<Case> cases = {
      {"the older snapshot's chunks under the newer id", [&] {
         Json r = newerRecord;
         r["chunk_hashes"] = olderRecord["chunk_hashes"];
         return r;
       }, notAsked + listNotSealed, notAsked + listNotSealed, false},
      {"the older snapshot's whole record under the newer id", [&] {
         // The older record keeps its own seal over its own chunks. On this machine it differs
         // from the kept copy; without that copy it still fails under the newer id, so matching
         // chunks alone do not satisfy the seal.
         Json r = olderRecord;
         r["id"] = newerRecord["id"];
         return r;
       }, notAsked + "its record carries other seals than the ones this machine keeps for the snapshot it stored. "
                     "Nothing was restored.",
       notAsked + listNotSealed, false},
      {"two adjacent chunks swapped", [&] {
         Json r = newerRecord;
         // The same hashes remain in the list, so a check of the set or of the count would pass;
         // only one that covers the order notices the swap.
         std::swap(r["chunk_hashes"][1], r["chunk_hashes"][2]);
         return r;
       }, notAsked + listNotSealed, notAsked + listNotSealed, false},
      {"the seals taken out of the record", [&] { return withoutSeals(newerRecord); }, notAsked + stripped,
       notAsked + fileSaysSealed, true},
      {"the seals taken out and two adjacent chunks swapped", [&] {
         Json r = withoutSeals(newerRecord);
         std::swap(r["chunk_hashes"][1], r["chunk_hashes"][2]);
         return r;
       }, notAsked + stripped, notAsked + fileSaysSealed, true},
      {"the seals taken out and the older snapshot's record under the newer id and time", [&] {
         Json r = withoutSeals(olderRecord);
         r["id"] = newerRecord["id"];
         r["version_label"] = newerRecord["version_label"];
         return r;
       }, notAsked + stripped, notAsked + fileSaysSealed, true},
      {"one genuine chunk repeated 100,000 times", [&] {
         Json r = newerRecord;
         r["chunk_hashes"] = Json(std::vector<Json>(100000, newerRecord["chunk_hashes"][0]));
         // Both counts are changed along with the list, so they agree with it. What remains is the
         // recorded size, which 100000 entries cannot make up.
         r["chunk_count"] = 100000;
         r["metadata"]["chunk_count"] = 100000;
         return r;
       }, "error: Restore failed: Bad state: Snapshot " + newerRecord["id"].get<std::string>() +
              " has a chunk list of 100000 entries, which cannot make the " +
              std::to_string(newerRecord["metadata"]["size_bytes"].get<std::int64_t>()) +
              " bytes it was stored as: the list is damaged. Nothing was restored.",
       "", false},
  };
  // This machine's copy of the seals of the two snapshots it stored.
  const std::string keptKey = "vault_snapshot_seals:" + newerRecord["id"].get<std::string>();
  const std::optional<std::string> kept = db().getSetting(keptKey);
  // Stops the test if no copy was kept, because the value is dereferenced from here on.
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(Json::parse(*kept)["chunk_list_seal"], newerRecord["metadata"]["chunk_list_seal"]);
  EXPECT_EQ(Json::parse(*kept)["content_seal"], newerRecord["metadata"]["content_seal"]);
  int n = 0;
  // The pass with the kept copy has to come first, since the other one begins by deleting it.
  for (const bool thisMachine : {true, false}) {
    if (!thisMachine) db().db().execute("DELETE FROM settings WHERE key LIKE 'vault_snapshot_seals:%'");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (thisMachine ? " (this machine)" : " (without this machine's copy of the seals)"));
      // An empty freshError means that both passes expect the same message.
      const std::string error = thisMachine || c.freshError.empty() ? c.error : c.freshError;
      backendProxy_->clearRules();
      backendProxy_->addRule("GET", "action=snapshots", FaultAction::reply(200, Json{{"snapshots", {c.served()}}}.dump()),
                             -1);
      // The count runs on over all cases, so the value before the restore is needed to see whether
      // this one asked for chunk addresses.
      const std::size_t asked = backendProxy_->count("POST", "action=chunk_urls");
      const std::string copy = "copy-" + std::to_string(++n);
      CliRun run = restore(connection, newer.result, copy);
      EXPECT_EQ(run.exitCode, 1) << run.out;
      EXPECT_NE(run.out.find(error), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("✓"), std::string::npos) << run.out;
      EXPECT_FALSE(pinecone_->hasIndex(copy));
      // The three cases whose fault shows only in the joined file must download on the other
      // machine, so they are left out of this check there.
      if (thisMachine || !c.freshDownloads) {
        // Refused before any chunk address was asked, let alone downloaded.
        EXPECT_EQ(backendProxy_->count("POST", "action=chunk_urls"), asked);
      }
      EXPECT_TRUE(fs::is_empty(tmp_));
    }
    // Only the newer snapshot's copy is put back. The older one's stays deleted, and nothing below
    // restores that snapshot.
    if (!thisMachine) db().saveSetting(keptKey, *kept);
  }

  // The copy outlives a sign-out: signed in again (the same device key
  // given back), a record stripped of its seals is still refused before
  // anything is downloaded.
  std::map<std::string, std::string> session;
  // All four values are read before the sign-out. The dereference relies on each of them being set
  // while signed in.
  for (const char* key : {"access_token", "refresh_token", "device_id", "device_key"}) session[key] = *db().getSetting(key);
  db().clearAuth();
  // Makes sure that the sign-out really removed the key; otherwise the steps below would not show
  // that the kept seals outlive one.
  ASSERT_FALSE(db().getSetting("device_key").has_value());
  for (const auto& [key, value] : session) db().saveSetting(key, value);
  backendProxy_->clearRules();
  backendProxy_->addRule("GET", "action=snapshots",
                         FaultAction::reply(200, Json{{"snapshots", {withoutSeals(newerRecord)}}}.dump()), -1);
  CliRun again = restore(connection, newer.result, "copy-after-sign-in");
  EXPECT_EQ(again.exitCode, 1) << again.out;
  EXPECT_NE(again.out.find(notAsked + stripped), std::string::npos) << again.out;

  // A copy this machine can no longer read refuses rather than trusting
  // whatever the record carries.
  db().saveSetting(keptKey, "{\"asset_id\":");
  // With the rules gone the account serves the genuine record, so the damaged copy is the only
  // reason left to refuse.
  backendProxy_->clearRules();
  CliRun unreadable = restore(connection, newer.result, "copy-unreadable-seals");
  EXPECT_EQ(unreadable.exitCode, 1) << unreadable.out;
  EXPECT_NE(unreadable.out.find("error: Restore failed: Bad state: The seals this machine keeps for snapshot " +
                                newerRecord["id"].get<std::string>() + " cannot be read (the setting " + keptKey +
                                " is damaged), so its record cannot be checked against them. Nothing was restored."),
            std::string::npos)
      << unreadable.out;
  // Needed for the last restore, which would otherwise be refused for the damaged copy as well.
  db().saveSetting(keptKey, *kept);

  // As the account stored it, each snapshot restores, in its order.
  backendProxy_->clearRules();
  CliRun whole = restore(connection, newer.result, "newer-copy");
  ASSERT_EQ(whole.exitCode, 0) << whole.out;
  expectRestoredExactly("newer-copy", [](const std::string&, const std::string&) { return true; });
}

// When the statistics give no usable count there is nothing to compare a listing with, and the
// configured maximum is the limit that remains.
TEST_F(AiHostileServerTest, AListingWithoutATrustworthyCountEndsAtTheSnapshotCeiling) {
  seedIndex(135);
  const std::string connection = connect();
  // A low maximum keeps the listing short: pages of 100 reach it after 10 requests.
  db().saveSetting("ai_snapshot_max_vectors", "1000");
  struct Case {
    std::string name;
    Json stats;  // the statistics the server answers
    std::string error;
    // Ten pages hold exactly the 1000 allowed, so the eleventh is the first to exceed it. With the
    // absurd count the statistics alone lead to the refusal, and no page may be asked for.
    std::size_t mostListed;  // list requests at most
  };
  const std::string ceiling = "Backup failed: VectorDbException: Pinecone vectors/list failed: the server listed more "
                              "vectors than the 1000 a snapshot may hold (the setting ai_snapshot_max_vectors)";
  const std::vector<Case> cases = {
      {"no count at all", Json{{"namespaces", {{"", Json::object()}}}, {"dimension", 4}}, ceiling, 11},
      {"a count that is no integer", Json{{"namespaces", {{"", {{"vectorCount", 130.0}}}}}, {"dimension", 4}}, ceiling, 11},
      {"an absurd count", Json{{"namespaces", {{"", {{"vectorCount", 1000000000000000LL}}}}},
                               {"totalVectorCount", 1000000000000000LL}, {"dimension", 4}},
       "Backup failed: VectorDbException: Pinecone index docs holds 1000000000000000 vectors by its statistics, more "
       "than the 1000 a snapshot may hold (the setting ai_snapshot_max_vectors)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pineconeProxy_->clearRules();
    pineconeProxy_->addRule("POST", "/describe_index_stats", FaultAction::reply(200, c.stats.dump()), -1);
    int pages = 0;
    // Ever new ids under ever new tokens.
    pineconeProxy_->addHandler([&](const SeenRequest& r) -> std::optional<FaultAction> {
      if (r.target.find("/vectors/list") == std::string::npos) return std::nullopt;
      Json listed = Json::array();
      // Neither an id nor a token ever repeats (page 2 runs from new-200 to new-299), so the
      // checks for repeats cannot end this listing.
      for (int i = 0; i < 100; ++i) listed.push_back({{"id", "new-" + std::to_string(pages * 100 + i)}});
      ++pages;
      return FaultAction::reply(200, Json{{"vectors", listed}, {"pagination", {{"next", "t-" + std::to_string(pages)}}}}.dump());
    });
    const std::size_t before = pineconeProxy_->count("GET", "/vectors/list");
    const Backup b = backup(connection);
    EXPECT_EQ(b.run.exitCode, 1) << b.run.out;
    EXPECT_EQ(b.result["error"], c.error) << b.run.out;
    // The proxy counts across all cases, so only the requests made since the value was taken are
    // compared.
    EXPECT_LE(pineconeProxy_->count("GET", "/vectors/list") - before, c.mostListed);
    EXPECT_LT(b.run.maxRssKb, 160 * 1024);
    EXPECT_EQ(backend_->query("SELECT COUNT(*) AS n FROM ai_snapshots")[0]["n"], 0);
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
}

// Small or permitted bodies can still be costly to parse, so depth and parsed size have limits of
// their own. Each error must name the address that sent the reply.
TEST_F(AiHostileServerTest, ADeepOrBloatedReplyEndsTheCommandWithAnErrorNamingTheServer) {
  seedIndex(130);
  const std::string connection = connect();
  // Two million bytes stay below the 4 MiB limit of a list page, so the refusal can only be for
  // the depth.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // 48 MiB of tiny values: within the reply cap, gigabytes once parsed whole.
  std::string tiny = "{\"vectors\":{\"id-0\":{\"id\":\"id-0\",\"values\":[";
  // Reserving the full size first spares the loop repeated reallocations of a string that grows to
  // 48 MiB.
  tiny.reserve(48u << 20);
  while (tiny.size() < (48u << 20)) tiny += "0,";
  // The loop leaves a trailing comma, so one more 0 is needed to keep the array valid JSON. At two
  // bytes per value it holds about 25 million numbers.
  tiny += "0]}}}";
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a list page nested a million levels", "/vectors/list", "{\"vectors\":" + deep + "}",
       "Backup failed: VectorDbException: Pinecone vectors/list failed: the reply of " + pineconeProxy_->url() +
           "/data/docs/vectors/list is nested deeper than 100 levels"},
      {"statistics nested a million levels", "/describe_index_stats", deep,
       "Backup failed: VectorDbException: Pinecone index stats failed: the reply of " + pineconeProxy_->url() +
           "/data/docs/describe_index_stats is nested deeper than 100 levels"},
      {"a fetch reply of tiny values", "/vectors/fetch", tiny,
       "Backup failed: VectorDbException: Pinecone vectors/fetch failed: the reply of " + pineconeProxy_->url() +
           "/data/docs/vectors/fetch is larger than 128 MiB once parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pineconeProxy_->clearRules();
    // The statistics are requested with POST, the other two paths with GET; a rule for the wrong
    // method would not match and the fault would not take place.
    pineconeProxy_->addRule(c.path == "/describe_index_stats" ? "POST" : "GET", c.path, FaultAction::reply(200, c.body), -1);
    const Backup b = backup(connection);
    EXPECT_EQ(b.run.exitCode, 1) << b.run.out.substr(0, 400) << b.run.err.substr(0, 400);
    ASSERT_TRUE(b.result.is_object()) << b.run.out.substr(0, 400);
    // Only the beginning is compared, so the message may go on after the limit it names.
    EXPECT_EQ(b.result["error"].get<std::string>().substr(0, c.error.size()), c.error);
    // The bound is higher than the 160 MiB used elsewhere, because the fetch body alone is 48 MiB
    // and up to 128 MiB may be held once it is parsed.
    EXPECT_LT(b.run.maxRssKb, 512 * 1024);
    EXPECT_EQ(backend_->query("SELECT COUNT(*) AS n FROM ai_snapshots")[0]["n"], 0);
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
  pineconeProxy_->clearRules();

  // The account's replies too: a listing of reports nested a million levels.
  backendProxy_->addRule("GET", "", FaultAction::reply(200, "{\"reports\":" + deep + "}"), -1);
  // This command has nothing to do with AI assets, so it shows that replies of the account server
  // meet the same depth limit.
  const CliRun reports = ai({"reports", "list"});
  EXPECT_EQ(reports.exitCode, 1) << reports.out.substr(0, 300) << reports.err.substr(0, 300);
  // Both streams are searched, so the check does not depend on which of them carries the error.
  EXPECT_NE((reports.out + reports.err).find("is nested deeper than 100 levels"), std::string::npos)
      << reports.out.substr(0, 300) << reports.err.substr(0, 300);
}

}  // namespace
}  // namespace corvane::clitest
