// PineconeAdapter against the Pinecone stand-in on loopback: listing and
// ping, snapshots (namespaces, paging, missing ids, the private folder),
// restores (batches per namespace, failures, the new-index rule, the
// readiness wait under virtual time) and the snapshot file checks.

#include "ai_adapters/pinecone_adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "net/curl_http_transport.h"
#include "net/url.h"
#include "pinecone_standin/pinecone_server.h"
#include "platform/installation_id.h"
#include "platform/temporary_owner.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standin::PineconeServer;
using standin::StandinVector;

// Blank lines come back as empty strings and a last line without a newline still counts, so
// callers can check the size exactly. A file that can't be opened gives an empty vector, which the
// callers' size checks then catch.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Ids are zero-padded to four digits so that byte order equals numeric order up to 9999; tests
// rely on this when they expect the listing to return "d-0001" as the second vector. Even numbers
// get metadata and odd ones none, so one batch covers both forms: i = 4 gives {"n":4,"tag":"t1"},
// i = 1 gives nothing.
std::vector<StandinVector> makeVectors(const std::string& prefix, int count, int dim) {
  std::vector<StandinVector> out;
  for (int i = 0; i < count; ++i) {
    StandinVector v;
    char id[32];
    std::snprintf(id, sizeof id, "%s-%04d", prefix.c_str(), i);
    v.id = id;
    // The first value alone tells vectors apart (i = 3 starts at 0.75), and most sevenths have no
    // exact binary form. A snapshot that wrote too few digits would therefore fail the exact
    // comparison of values after a restore.
    for (int d = 0; d < dim; ++d) v.values.push_back(static_cast<float>(i) * 0.25f + static_cast<float>(d) / 7.0f);
    if (i % 2 == 0) v.metadata = json{{"n", i}, {"tag", "t" + std::to_string(i % 3)}};
    out.push_back(std::move(v));
  }
  return out;
}

// Gives each test its own server, scratch folder and virtual clock. Tests change the server
// directly through server_, act on it through a fresh adapter(), and then read the server's
// journal to see which requests were really sent.
class PineconeAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Snapshot folders go to a scratch temporary folder of this test.
    std::string tmpl = (fs::temp_directory_path() / "corvane-pinecone-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string it is given, so tmpl holds the real
    // folder name afterwards. It needs the writable buffer of data(), not a constant one.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
    ::setenv("TMPDIR", scratch_.c_str(), 1);
    // options() is virtual and is called here rather than in a constructor, so a derived fixture's
    // override decides how the server behaves.
    server_ = std::make_unique<PineconeServer>(options());
    server_->start(0);
    connection_.apiKey = server_->apiKey();
  }
  void TearDown() override {
    // This runs while TMPDIR still names the scratch folder in which these folders were made.
    // removePrivateTempFolder judges a path by where it lies, so the variable must not be unset
    // first.
    for (const auto& f : folders_) removePrivateTempFolder(f);
    server_->stop();
    ::unsetenv("TMPDIR");
    std::error_code ec;
    // The overload with an error code keeps a leftover that can't be deleted from throwing out of
    // the teardown.
    fs::remove_all(scratch_, ec);
  }
  virtual standin::PineconeOptions options() { return {}; }

  // Each call builds a new adapter, but they share the fixture's clock and sleep counter, which
  // therefore add up over a test. The two lambdas capture this, so an adapter must not outlive the
  // fixture.
  PineconeAdapter adapter() {
    PineconeAdapterOptions o;
    o.controlPlaneUrl = server_->url();
    o.transport = std::make_shared<CurlHttpTransport>();
    o.now = [this] { return virtualNow_; };
    // Sleeping only moves the virtual clock forward, so a wait of three minutes ends at once. The
    // number of sleeps follows exactly from timeout and interval.
    o.sleep = [this](std::chrono::milliseconds d) {
      virtualNow_ += d;
      ++sleeps_;
    };
    return PineconeAdapter(o);
  }

  // Goes through the real listing because a snapshot needs the details found there, above all the
  // index's host. This sends a request of its own, which shows up in the journal.
  VectorDbIndex indexNamed(const std::string& name) {
    for (auto& i : adapter().listIndexes(connection_))
      if (i.name == name) return i;
    // FAIL() returns without a value and can't be used in a function that returns one. ADD_FAILURE
    // marks the test as failed and lets an empty index go back to the caller.
    ADD_FAILURE() << "no index " << name;
    return {};
  }

  // The caller of snapshotIndex owns the folder of a successful snapshot, so it is noted here for
  // the teardown. When the snapshot throws, nothing is noted, because the adapter removes the
  // folder itself.
  VectorDbSnapshot snapshot(const std::string& name) {
    VectorDbSnapshot s = adapter().snapshotIndex(connection_, indexNamed(name));
    folders_.push_back(fs::path(s.localPath).parent_path().string());
    return s;
  }

  // Journal entries of one kind: "upsert", "create", "list", "fetch".
  std::vector<json> calls(const std::string& method, const std::string& pathSuffix) {
    std::vector<json> out;
    // Paths are matched by their end, so "/vectors/list" finds "/data/docs/vectors/list" for
    // whichever index was asked. The length is tested before the subtraction, which would
    // otherwise wrap around for a path shorter than the suffix.
    for (const auto& e : server_->journal()) {
      const std::string p = e["path"];
      if (e["method"] == method && p.size() >= pathSuffix.size() &&
          p.compare(p.size() - pathSuffix.size(), pathSuffix.size(), pathSuffix) == 0) {
        out.push_back(e);
      }
    }
    return out;
  }

  // The text is written as given, with no newline added, so a test can produce a file that is cut
  // in the middle of a line.
  std::string writeFile(const std::string& text) {
    std::string folder = makePrivateTempFolder("cv_test_");
    folders_.push_back(folder);
    std::string path = folder + "/snap.jsonl";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(path) << text;
    return path;
  }

  fs::path scratch_;
  std::unique_ptr<PineconeServer> server_;
  VectorDbConnection connection_;
  // Starts at the clock's epoch, so time_since_epoch() is the total time slept so far.
  std::chrono::steady_clock::time_point virtualNow_{};
  int sleeps_ = 0;
  std::vector<std::string> folders_;
};

TEST_F(PineconeAdapterTest, PingAndListIndexesWithTheirDetails) {
  server_->createIndex("docs", 8, "dotproduct");
  server_->createIndex("faq", 4);
  EXPECT_TRUE(adapter().ping(connection_));
  // The same wrong key gives false here and an exception from listIndexes below: a ping answers
  // whether the connection works, while a listing has to say why it failed.
  EXPECT_FALSE(adapter().ping({"wrong-key"}));

  auto list = adapter().listIndexes(connection_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "docs");
  EXPECT_EQ(list[0].dimension, 8);
  EXPECT_EQ(list[0].details["metric"], "dotproduct");
  EXPECT_EQ(list[0].details["host"], server_->url() + "/data/docs");
  EXPECT_EQ(list[0].details["status"]["ready"], true);

  try {
    adapter().listIndexes({"wrong-key"});
    FAIL();
  } catch (const VectorDbException& e) {
    // rfind with position 0 tests for a prefix. Only the start is fixed, because the server's own
    // error text follows the brace.
    EXPECT_EQ(std::string(e.what()).rfind("VectorDbException: Pinecone list indexes failed: 401 {", 0), 0u) << e.what();
  }

  // A server that is gone: the ping is false, not an error.
  const std::string url = server_->url();
  // TearDown stops the server once more, so stop() has to accept a second call.
  server_->stop();
  EXPECT_FALSE(adapter().ping(connection_));
}

TEST_F(PineconeAdapterTest, SnapshotWritesManifestAndEveryNamespaceIntoAPrivateFolder) {
  server_->createIndex("docs", 3);
  server_->upsert("docs", "", makeVectors("d", 3, 3));
  server_->upsert("docs", "team-a", makeVectors("a", 250, 3));

  VectorDbSnapshot s = snapshot("docs");
  const fs::path file(s.localPath);
  EXPECT_EQ(file.filename(), "snapshot_docs.jsonl");
  EXPECT_EQ(file.parent_path().filename().string().rfind("cv_pinecone_", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // The folder holds the vectors in clear text, so only its owner may read, write or enter it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s.bytesTransferred, static_cast<std::int64_t>(fs::file_size(file)));

  auto lines = readLines(s.localPath);
  ASSERT_EQ(lines.size(), 1u + 3 + 250);
  json manifest = json::parse(lines[0]);
  EXPECT_EQ(manifest["_manifest"], true);
  EXPECT_EQ(manifest["adapter_version"], "1.0");
  EXPECT_EQ(manifest["record_seal_version"], 2);
  EXPECT_EQ(manifest["index"]["name"], "docs");
  EXPECT_EQ(manifest["snapshot_at"], s.versionLabel);
  EXPECT_EQ(s.versionLabel.back(), 'Z');
  // Line keys in the documented order; the default namespace is "".
  EXPECT_EQ(lines[1].rfind("{\"id\":\"d-0000\",\"values\":[", 0), 0u) << lines[1];
  // This is "d-0001", an odd number made without metadata. The snapshot writes an explicit null
  // for it instead of leaving the key out.
  json second = json::parse(lines[2]);
  EXPECT_TRUE(second["metadata"].is_null());
  EXPECT_EQ(second["namespace"], "");
  EXPECT_EQ(json::parse(lines[4])["namespace"], "team-a");

  EXPECT_EQ(s.metadata["index_name"], "docs");
  EXPECT_EQ(s.metadata["vector_count"], 253);
  EXPECT_EQ(s.metadata["namespaces"], json::array({"", "team-a"}));
  // Three pages for 250 ids, each fetched with its ids in page order.
  auto lists = calls("GET", "/vectors/list");
  // The default namespace takes one page and "team-a" takes three, of 100, 100 and 50 ids. Entry 1
  // is the first page of "team-a" and has no token; entry 2 carries the token as its third
  // parameter.
  ASSERT_EQ(lists.size(), 1u + 3);
  EXPECT_EQ(lists[1]["query"], json::parse(R"([["limit","100"],["namespace","team-a"]])"));
  EXPECT_EQ(lists[2]["query"][2][0], "paginationToken");
  auto fetches = calls("GET", "/vectors/fetch");
  // A full page gives 100 "ids" parameters plus the namespace, which comes last. Entry 0 was the
  // fetch for the default namespace.
  EXPECT_EQ(fetches[1]["query"].size(), 101u);
  EXPECT_EQ(fetches[1]["query"][0], json::array({"ids", "a-0000"}));
  EXPECT_EQ(fetches[1]["query"][100], json::array({"namespace", "team-a"}));
}

TEST_F(PineconeAdapterTest, APageOfLongIdsIsFetchedInRequestsOfAtMostEightKiB) {
  // 404-character ids (some with characters that percent-encode to three
  // bytes each): a page of 100 in one address would be about 41 KB, which
  // the service refuses with 414.
  server_->createIndex("docs", 2);
  std::vector<StandinVector> vectors = makeVectors("d", 120, 2);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    // The 399 characters here and the five of a suffix such as "-0001" make 404. Each of the three
    // leading characters in the even ids is two bytes and becomes six when encoded, so such an id
    // takes 18 + 396 + 5 = 419 bytes of the address, against 404 for an odd one.
    const std::string body = i % 2 ? std::string(399, 'x') : "\xc3\xbc\xc3\xbc\xc3\xbc" + std::string(396, 'y');
    vectors[i].id = body + vectors[i].id.substr(1);
  }
  server_->upsert("docs", "team/a b", vectors);
  VectorDbSnapshot s = snapshot("docs");

  auto lines = readLines(s.localPath);
  ASSERT_EQ(lines.size(), 1u + 120);
  std::vector<std::string> sorted;
  for (const auto& v : vectors) sorted.push_back(v.id);
  // Strings compare as unsigned bytes, so the ids starting with "x" (0x78) come before those
  // starting with 0xc3. The snapshot is expected to keep this same order.
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(json::parse(lines[i + 1])["id"], sorted[i]) << i;

  auto fetches = calls("GET", "/vectors/fetch");
  // With its "&ids=" an id takes at least 409 bytes, so beside host, path and namespace no more
  // than 19 fit into 8192. The page of 100 thus needs at least six requests, and the page of the
  // remaining 20 at least one more.
  ASSERT_GE(fetches.size(), 7u);
  std::size_t asked = 0;
  for (const auto& f : fetches) {
    // The journal holds the parameters decoded, so the address is put together again with the
    // encoding applied. The limit counts encoded bytes, and both the ids and the namespace "team/a
    // b" grow when encoded.
    std::string target = f["path"].get<std::string>() + "?";
    QueryParams query;
    for (const auto& q : f["query"]) query.emplace_back(q[0], q[1]);
    target += buildQuery(query);
    EXPECT_LE(server_->url().size() + target.size(), PineconeAdapter::kMaxFetchUrl);
    EXPECT_EQ(query.back(), (std::pair<std::string, std::string>{"namespace", "team/a b"}));
    // One parameter of each request is the namespace and the rest are ids. The sum of 120 shows
    // that splitting a page neither dropped an id nor asked for one twice.
    asked += query.size() - 1;
  }
  EXPECT_EQ(asked, 120u);
}

TEST_F(PineconeAdapterTest, StatisticsAndPagingEdgeCases) {
  server_->createIndex("docs", 2);
  server_->upsert("docs", "", makeVectors("d", 5, 2));

  VectorDbSnapshot whole = snapshot("docs");
  EXPECT_FALSE(whole.metadata.contains("incomplete"));
  EXPECT_EQ(whole.metadata["index_vector_count"], 5);

  // Each rule of the listing is kept, and a snapshot that holds fewer
  // vectors than the statistics count says so in its metadata.
  server_->statsNamespaces("empty");
  // With an empty list of namespaces there is nothing to read, so the file holds the manifest
  // alone. Only the comparison with the index's total count can reveal the gap, hence the reason
  // that speaks of the index and not of a namespace.
  VectorDbSnapshot empty = snapshot("docs");
  EXPECT_EQ(readLines(empty.localPath).size(), 1u);
  EXPECT_EQ(empty.metadata["vector_count"], 0);
  EXPECT_EQ(empty.metadata["incomplete"], true);
  EXPECT_EQ(empty.metadata["incomplete_reasons"], json::array({"the index holds 5 vectors; 0 were written"}));

  server_->statsNamespaces("absent");
  server_->dropFromFetch({"d-0002"});
  // When the statistics name no namespaces at all, the default one is read, unlike the empty list
  // above. There is no count per namespace to compare with, so the shortfall is reported against
  // the total, next to the id that went missing.
  VectorDbSnapshot absent = snapshot("docs");
  auto lines = readLines(absent.localPath);
  ASSERT_EQ(lines.size(), 1u + 4);  // the id missing from the fetch reply is left out
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(json::parse(lines[i])["id"], "d-0002");
  EXPECT_EQ(json::parse(lines[1])["namespace"], "");
  EXPECT_EQ(absent.metadata["incomplete_reasons"],
            json::array({"the index holds 5 vectors; 4 were written",
                         "1 listed vector was missing from the fetch replies: \"d-0002\""}));

  // An empty page ends the namespace even when it carries a token.
  server_->clearSwitches();
  server_->clearJournal();
  server_->emptyFirstPageWithToken(true);
  VectorDbSnapshot none = snapshot("docs");
  EXPECT_EQ(readLines(none.localPath).size(), 1u);
  EXPECT_EQ(calls("GET", "/vectors/list").size(), 1u);
  EXPECT_TRUE(calls("GET", "/vectors/fetch").empty());
  // Here the statistics do count the namespace, so the reason names it and the total is not
  // reported a second time.
  EXPECT_EQ(none.metadata["incomplete_reasons"], json::array({"the default namespace: 0 of 5 vectors written"}));

  // A listing that lags behind the writes.
  server_->clearSwitches();
  server_->upsert("docs", "team", makeVectors("t", 3, 2));
  server_->listLagMs(60000);
  // Written through the service (the back door stores vectors as old ones).
  HttpRequest write;
  write.method = "POST";
  write.url = server_->url() + "/data/docs/vectors/upsert";
  write.headers = {{"Api-Key", server_->apiKey()}, {"X-Pinecone-API-Version", "2024-10"}};
  write.body = toBytes(R"({"namespace":"team","vectors":[{"id":"u-0","values":[1,2]},{"id":"u-1","values":[3,4]}]})");
  ASSERT_EQ(CurlHttpTransport().send(write).status, 200);
  VectorDbSnapshot lagging = snapshot("docs");
  // The listing shows the 5 vectors of the default namespace and the 3 older ones of "team", but
  // not the 2 just written. The statistics already count those, so "team" comes out as 3 of 5 and
  // the complete default namespace is not mentioned.
  EXPECT_EQ(lagging.metadata["vector_count"], 8);
  EXPECT_EQ(lagging.metadata["incomplete_reasons"], json::array({"namespace \"team\": 3 of 5 vectors written"}));
}

// A transport that hands every reply to `edit` (a server that misbehaves
// in a way the stand-in has no switch for).
class EditingTransport : public HttpTransport {
 public:
  using Edit = std::function<void(const HttpRequest&, HttpResponse&)>;
  explicit EditingTransport(Edit edit) : edit_(std::move(edit)) {}
  HttpResponse send(const HttpRequest& request) override {
    HttpResponse response = inner_.send(request);
    edit_(request, response);
    return response;
  }

 private:
  CurlHttpTransport inner_;
  Edit edit_;
};

TEST_F(PineconeAdapterTest, ASnapshotThatCouldNeverBeRestoredOrNeverEndsIsRefused) {
  server_->createIndex("docs", 4);
  std::vector<StandinVector> vectors = makeVectors("d", 250, 4);
  // Number 130 lies in the second page, so the first hundred vectors have already been taken when
  // the mismatch is met.
  vectors[130].values.pop_back();  // stored through the stand-in's back door: the service would refuse it
  server_->upsert("docs", "", vectors);
  try {
    snapshot("docs");
    FAIL();
  } catch (const VectorDbException& e) {
    EXPECT_EQ(e.message(), "Vector \"d-0130\" in the default namespace has 3 values where the index's dimension is 4; "
                           "a snapshot holding it could not be restored.");
  }

  // A server that hands out the same page token again: the listing would
  // never end (and the file would grow with the same ids).
  vectors[130].values.push_back(1.0f);
  server_->upsert("docs", "", vectors);
  // Looked up before the editing transport is in use, so the details come from an unchanged reply.
  const VectorDbIndex index = indexNamed("docs");
  PineconeAdapterOptions o;
  o.controlPlaneUrl = server_->url();
  std::string firstToken;
  o.transport = std::make_shared<EditingTransport>([&](const HttpRequest& request, HttpResponse& response) {
    if (request.url.find("/vectors/list") == std::string::npos) return;
    json page = json::parse(toString(response.body));
    if (!page.contains("pagination")) return;
    // The first page passes unchanged and its token is remembered. The second page would carry a
    // new token, since 250 ids make three pages, but gets the first one again. The adapter must
    // stop there, which is why two list requests are expected below.
    if (firstToken.empty()) firstToken = page["pagination"]["next"];
    page["pagination"]["next"] = firstToken;
    response.body = toBytes(page.dump());
  });
  server_->clearJournal();
  try {
    PineconeAdapter(o).snapshotIndex(connection_, index);
    FAIL();
  } catch (const VectorDbException& e) {
    EXPECT_EQ(e.message(), "Pinecone vectors/list failed: the server returned the same page token twice in the default namespace");
  }
  EXPECT_EQ(calls("GET", "/vectors/list").size(), 2u);

  // Ever new tokens over the same page of ids.
  int pages = 0;
  json firstPage;
  // The tokens stay genuine and differ, so the check for a repeated token can't catch this case.
  // From the second page on, the ids are those of page one, and the first of them, "d-0000", is
  // what gives the loop away.
  o.transport = std::make_shared<EditingTransport>([&](const HttpRequest& request, HttpResponse& response) {
    if (request.url.find("/vectors/list") == std::string::npos) return;
    json page = json::parse(toString(response.body));
    if (++pages == 1) firstPage = page["vectors"];
    else page["vectors"] = firstPage;
    response.body = toBytes(page.dump());
  });
  try {
    PineconeAdapter(o).snapshotIndex(connection_, index);
    FAIL();
  } catch (const VectorDbException& e) {
    EXPECT_EQ(e.message(), "Pinecone vectors/list failed: the server listed the vector \"d-0000\" of the default namespace "
                           "twice");
  }
  EXPECT_EQ(pages, 2);
}

TEST_F(PineconeAdapterTest, ARestoreBelievesOnlyTheCountsTheServiceReports) {
  server_->createIndex("docs", 2);
  server_->upsert("docs", "", makeVectors("d", 130, 2));
  VectorDbSnapshot s = snapshot("docs");

  // The second upsert is answered "0 stored" once: it is sent again and the
  // restore is whole.
  server_->failCall("upsert", 200, 2, "{\"upsertedCount\":0}");
  adapter().restoreSnapshot(connection_, s, "copy");
  // 130 vectors make batches of 100 and 30. The second batch is sent twice, which gives three
  // requests.
  EXPECT_EQ(calls("POST", "/vectors/upsert").size(), 3u);
  auto a = server_->vectors("docs", ""), b = server_->vectors("copy", "");
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].values, b[i].values);
    EXPECT_EQ(a[i].metadata, b[i].metadata);
  }

  // Answered "0 stored" every time (or without a count): the restore fails
  // after one more try and the index it made goes.
  for (const std::string reply : {"{\"upsertedCount\":0}", "{}"}) {
    SCOPED_TRACE(reply);
    server_->clearSwitches();
    server_->clearJournal();
    // The count 0 makes this answer apply to each upsert, where a number such as 2 above picks out
    // a single call.
    server_->failCall("upsert", 200, 0, reply);
    try {
      adapter().restoreSnapshot(connection_, s, "copy-2");
      FAIL();
    } catch (const VectorDbException& e) {
      EXPECT_EQ(e.message(), "Pinecone upsert stored 0 of 100 vectors of the default namespace batch 1, also when sent "
                             "again; the restore is incomplete.");
    }
    // These are the first batch and its one repetition. The remaining 30 vectors are not sent once
    // the first batch has failed.
    EXPECT_EQ(calls("POST", "/vectors/upsert").size(), 2u);
    EXPECT_FALSE(server_->hasIndex("copy-2"));
  }

  // Every upsert claims to have stored everything, and stored nothing: the
  // statistics never reach the snapshot's count; after the settling time
  // the restore fails and the index goes.
  server_->clearSwitches();
  server_->createIndex("small", 2);
  server_->upsert("small", "", makeVectors("s", 100, 2));
  server_->upsert("small", "team", makeVectors("t", 7, 2));
  VectorDbSnapshot small = snapshot("small");
  // The first upsert is the default namespace's batch, sent as soon as its 100 vectors are read.
  // The claimed count equals the size of that batch, so the check of each reply passes and only
  // the index statistics can show that nothing was stored.
  server_->failCall("upsert", 200, 1, "{\"upsertedCount\":100}");
  // The counter belongs to the fixture and also holds the sleeps of earlier restores in this test.
  sleeps_ = 0;
  try {
    adapter().restoreSnapshot(connection_, small, "copy-3");
    FAIL();
  } catch (const VectorDbException& e) {
    EXPECT_EQ(e.message(), "Restore incomplete: the index \"copy-3\" holds 0 of 100 vectors in the default namespace of the snapshot.");
  }
  EXPECT_EQ(sleeps_, 30);  // 60 s in 2 s steps
  EXPECT_FALSE(server_->hasIndex("copy-3"));
}

TEST_F(PineconeAdapterTest, FailedSnapshotsRaiseAndLeaveNoFileBehind) {
  server_->createIndex("docs", 2);
  server_->upsert("docs", "", makeVectors("d", 150, 2));
  VectorDbIndex index = indexNamed("docs");

  // Collects full paths so that the folders before and after a failure can be compared as sets; a
  // folder that was there already does not disturb the check.
  auto tempEntries = [] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().rfind("cv_pinecone_", 0) == 0) out.insert(e.path().string());
    return out;
  };
  const auto before = tempEntries();
  // 150 vectors make two fetches, and the second one fails. The first page has been received by
  // then, so there is a partly written snapshot to clean up.
  server_->failCall("fetch", 503, 2);
  try {
    adapter().snapshotIndex(connection_, index);
    FAIL();
  } catch (const VectorDbException& e) {
    EXPECT_EQ(e.message(), "Pinecone vectors/fetch failed: 503");
  }
  EXPECT_EQ(tempEntries(), before);

  server_->failCall("describe_index_stats", 500);
  // The inner catch checks the message and throws again, so that EXPECT_THROW can check the type
  // as well. It also fails the test when nothing is thrown.
  EXPECT_THROW(
      {
        try {
          adapter().snapshotIndex(connection_, index);
        } catch (const VectorDbException& e) {
          EXPECT_EQ(e.message(), "Pinecone index stats failed: 500");
          throw;
        }
      },
      VectorDbException);
  EXPECT_EQ(tempEntries(), before);

  VectorDbIndex noHost = index;
  // A JSON null stands for an index whose description gives no host. The adapter must turn it into
  // an error that names the index, before it tries to build an address.
  noHost.details["host"] = nullptr;
  try {
    adapter().snapshotIndex(connection_, noHost);
    FAIL();
  } catch (const VectorDbException& e) {
    EXPECT_EQ(e.message(), "Pinecone index docs has no host — cannot snapshot.");
  }
}

TEST_F(PineconeAdapterTest, RestoreRebuildsTheIndexInBatchesOfAHundredPerNamespace) {
  server_->createIndex("docs", 3, "euclidean");
  server_->upsert("docs", "", makeVectors("d", 3, 3));
  server_->upsert("docs", "team-a", makeVectors("a", 250, 3));
  VectorDbSnapshot s = snapshot("docs");
  server_->clearJournal();

  adapter().restoreSnapshot(connection_, s, "docs-copy");
  for (const std::string ns : {"", "team-a"}) {
    auto a = server_->vectors("docs", ns), b = server_->vectors("docs-copy", ns);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].id, b[i].id);
      EXPECT_EQ(a[i].values, b[i].values);
      EXPECT_EQ(a[i].metadata, b[i].metadata);
    }
  }
  auto created = calls("POST", "/indexes");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["body"]["metric"], "euclidean");
  EXPECT_EQ(created[0]["body"]["dimension"], 3);
  EXPECT_TRUE(created[0]["body"].contains("spec"));

  auto upserts = calls("POST", "/vectors/upsert");
  ASSERT_EQ(upserts.size(), 4u);
  std::vector<std::size_t> sizes;
  for (const auto& u : upserts) sizes.push_back(u["body"]["vectors"].size());
  // The namespace "team-a" fills two batches while it is read; the rests
  // go at the end, namespaces in order of first appearance.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 3, 50}));
  EXPECT_EQ(upserts[0]["body"]["namespace"], "team-a");
  // The default namespace is sent by leaving the key out, not as an empty string. In the same way
  // "d-0001", whose metadata is null in the file, is sent without a "metadata" key.
  EXPECT_FALSE(upserts[2]["body"].contains("namespace"));
  EXPECT_TRUE(upserts[2]["body"]["vectors"][1].contains("metadata") == false);
  EXPECT_EQ(upserts[0]["body"]["vectors"][0]["id"], "a-0000");
}

TEST_F(PineconeAdapterTest, AFailedThirdBatchIsNamedAndTheIndexTheRestoreCreatedIsDeleted) {
  server_->createIndex("docs", 2);
  server_->upsert("docs", "ns", makeVectors("a", 250, 2));
  VectorDbSnapshot s = snapshot("docs");
  // 250 vectors make batches of 100, 100 and 50, so the third is the remainder sent after the file
  // has been read. Two batches are already stored by then, and the new index has to be removed
  // with them.
  server_->failCall("upsert", 500, 3, "{\"error\":\"boom\"}");
  try {
    adapter().restoreSnapshot(connection_, s, "copy");
    FAIL();
  } catch (const VectorDbException& e) {
    EXPECT_EQ(e.message(), "Pinecone upsert failed for namespace \"ns\" batch 3: 500 {\"error\":\"boom\"}");
  }
  EXPECT_FALSE(server_->hasIndex("copy"));
  EXPECT_EQ(calls("DELETE", "/indexes/copy").size(), 1u);

  // A retry under the same name is not refused as existing.
  adapter().restoreSnapshot(connection_, s, "copy");
  // The failure was set for one call only, so this second restore runs through with all its
  // batches.
  EXPECT_EQ(server_->vectors("copy", "ns").size(), 250u);

  // A deletion that fails is logged; the restore's own error is the one raised.
  server_->failCall("upsert", 500, 1, "{\"error\":\"again\"}");
  server_->failCall("delete_index", 500);
  try {
    adapter().restoreSnapshot(connection_, s, "copy-2");
    FAIL();
  } catch (const VectorDbException& e) {
    // Both the upsert and the cleanup fail here. The caller must see the upsert's error, since
    // that is the one that explains why the restore stopped.
    EXPECT_EQ(e.message(), "Pinecone upsert failed for namespace \"ns\" batch 1: 500 {\"error\":\"again\"}");
  }
}

TEST_F(PineconeAdapterTest, AnExistingTargetIsRefusedBeforeAnythingIsWritten) {
  server_->createIndex("docs", 2);
  server_->upsert("docs", "", makeVectors("d", 5, 2));
  // It has the same dimension as the snapshot and is empty, so the name alone is the reason for
  // the refusal.
  server_->createIndex("busy", 2);
  VectorDbSnapshot s = snapshot("docs");
  server_->clearJournal();
  try {
    adapter().restoreSnapshot(connection_, s, "busy");
    FAIL();
  } catch (const VectorDbException& e) {
    EXPECT_NE(e.message().find("Pinecone index \"busy\" already exists"), std::string::npos) << e.message();
  }
  EXPECT_TRUE(calls("POST", "/indexes").empty());
  EXPECT_TRUE(calls("POST", "/vectors/upsert").empty());
  // The cleanup after a failed restore may only delete an index which that restore created.
  // Deleting here would destroy an index that existed before the call.
  EXPECT_TRUE(calls("DELETE", "/indexes/busy").empty());
  EXPECT_TRUE(server_->hasIndex("busy"));
  EXPECT_TRUE(server_->vectors("busy", "").empty());
}

TEST_F(PineconeAdapterTest, SnapshotFilesThatAreNotSnapshotsAreRefusedBeforeAnIndexIsCreated) {
  // The error is compared as a prefix of what(), which includes the name of the exception, so a
  // case fixes both the type and the start of the message.
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string manifest = R"({"_manifest":true,"index":{"dimension":2,"metric":"cosine"}})";
  const std::string eight = R"({"_manifest":true,"index":{"dimension":8}})";
  const std::string good = R"({"id":"a","values":[1,2,3,4,5,6,7,8],"namespace":""})";
  const std::vector<Case> cases = {
      {"", "VectorDbException: Snapshot file is empty."},
      {R"({"id":"a","values":[1,2],"namespace":""})" "\n",
       "VectorDpAdapterFormatException: First snapshot line is not a manifest."},
      {R"({"_manifest":false,"index":{}})" "\n", "VectorDpAdapterFormatException: First snapshot line is not a manifest."},
      {R"({"_manifest":true})" "\n", "VectorDpAdapterFormatException: Snapshot manifest has no index description."},
      {manifest + "\n[1,2]\n", "VectorDpAdapterFormatException: Snapshot line 2 is not a vector record."},
      {manifest + "\n{not json\n",
       "VectorDpAdapterFormatException: Snapshot line 2 is not valid JSON (column 3); the snapshot file is damaged or cut short."},
      // A file cut mid-line: the error names the file's line, not the parser's "line 1".
      {manifest + "\n" + R"({"id":"a","values":[1,2]})" + "\n\n" + R"({"id":"b","values":[1,)",
       "VectorDpAdapterFormatException: Snapshot line 4 is not valid JSON (column 23)"},
      {R"({"_manifest":true,"index":{"metric":"cosine"}})" "\n",
       "VectorDpAdapterFormatException: Snapshot manifest gives no dimension of the index."},
      {eight + "\n" + good + "\n" + R"({"id":"b","values":[1,2],"namespace":""})" + "\n" + good + "\n",
       "VectorDpAdapterFormatException: Snapshot line 3 has 2 values where the index's dimension is 8."},
      {manifest + "\n" + R"({"id":"a","values":[1,"2"]})" + "\n",
       "VectorDpAdapterFormatException: Snapshot line 2 has a value that is not a number."},
      {manifest + "\n" + R"({"id":"","values":[1,2]})" + "\n",
       "VectorDpAdapterFormatException: Snapshot line 2 is not a vector record."},
      {manifest + "\n" + R"({"id":"a","values":[1,2],"metadata":[1]})" + "\n",
       "VectorDpAdapterFormatException: Snapshot line 2 has metadata that is not an object."},
      {manifest + "\n" + R"({"id":"a","values":[1,2],"namespace":7})" + "\n",
       "VectorDpAdapterFormatException: Snapshot line 2 has a namespace that is not text."},
  };
  for (const Case& c : cases) {
    // The cases share one loop, so the trace puts the file's text into the failure message to show
    // which one broke.
    SCOPED_TRACE(c.text);
    VectorDbSnapshot s;
    s.localPath = writeFile(c.text);
    try {
      adapter().restoreSnapshot(connection_, s, "target");
      ADD_FAILURE() << "restored";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
  // One check after the loop covers the whole table, because the cases all use the same target
  // name and none of them deletes an index directly.
  EXPECT_FALSE(server_->hasIndex("target"));

  VectorDbSnapshot missing;
  missing.localPath = "/nonexistent/snap.jsonl";
  try {
    adapter().restoreSnapshot(connection_, missing, "target");
    FAIL();
  } catch (const VectorDbException& e) {
    EXPECT_EQ(e.message(), "Snapshot working file not found: /nonexistent/snap.jsonl");
  }

  // Blank lines between vectors are skipped.
  VectorDbSnapshot blanks;
  // The first record has no namespace and the second a null one; both go to the default namespace.
  // Null metadata counts as none, and a line of spaces is skipped like an empty one. The name
  // "target" is still free because the refused files above created nothing.
  blanks.localPath = writeFile(manifest + "\n\n" + R"({"id":"a","values":[1,2],"metadata":null})" + "\n   \n" +
                               R"({"id":"b","values":[3,4],"namespace":null,"metadata":{"k":1}})" + "\n");
  adapter().restoreSnapshot(connection_, blanks, "target");
  auto v = server_->vectors("target", "");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_FALSE(v[0].metadata.has_value());
  EXPECT_EQ(v[1].metadata, json({{"k", 1}}));
}

class SlowReadinessTest : public PineconeAdapterTest {
 protected:
  standin::PineconeOptions options() override {
    standin::PineconeOptions o;
    // The target reports ready on its third description, so the wait looks, sleeps, looks, sleeps
    // and looks again. That makes two sleeps of 3 s, or 6 s on the virtual clock.
    o.readyAfterDescribes = 3;
    return o;
  }
};

TEST_F(SlowReadinessTest, TheRestoreWaitsForReadinessInThreeSecondSteps) {
  server_->createIndex("docs", 2);
  server_->upsert("docs", "", makeVectors("d", 5, 2));
  VectorDbSnapshot s = snapshot("docs");
  adapter().restoreSnapshot(connection_, s, "copy");
  EXPECT_EQ(sleeps_, 2);
  EXPECT_EQ(virtualNow_.time_since_epoch(), std::chrono::seconds(6));
  EXPECT_EQ(server_->vectors("copy", "").size(), 5u);
}

class NeverReadyTest : public PineconeAdapterTest {
 protected:
  standin::PineconeOptions options() override {
    standin::PineconeOptions o;
    // Far more descriptions than the wait can ask for, so only the timeout ends it.
    o.readyAfterDescribes = 1000000;
    return o;
  }
};

TEST_F(NeverReadyTest, TheReadinessWaitGivesUpAfterOneHundredEightySeconds) {
  server_->createIndex("docs", 2);
  server_->upsert("docs", "", makeVectors("d", 5, 2));
  VectorDbSnapshot s = snapshot("docs");
  try {
    adapter().restoreSnapshot(connection_, s, "copy");
    FAIL();
  } catch (const VectorDbException& e) {
    EXPECT_EQ(e.message(), "Timed out waiting for Pinecone index \"copy\" to become ready.");
  }
  // 180 s in steps of 3 s make 60 sleeps. The index was created before the wait began, so giving
  // up also has to delete it, and no vector may have been sent to it.
  EXPECT_EQ(sleeps_, 60);
  EXPECT_TRUE(calls("POST", "/vectors/upsert").empty());
  EXPECT_FALSE(server_->hasIndex("copy"));
}

TEST(SafeSnapshotName, KeepsPortableCharactersOnly) {
  // An index name becomes part of a file name, so separators and blanks turn into underscores
  // while dots stay. A name that is just ".." or empty is not usable and is replaced by "index".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docs-2024", "docs-2024"}, {"../etc/passwd", ".._etc_passwd"}, {"a b\\c", "a_b_c"},
      {"..", "index"},            {"", "index"},                      {"prod.v1_x", "prod.v1_x"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(safeSnapshotName(in), out) << in;
}

TEST_F(PineconeAdapterTest, OnlyOwnTemporaryFoldersAreRemoved) {
  std::string folder = makePrivateTempFolder("cv_unit_");
  std::ofstream(folder + "/f") << "x";
  // Two paths that must be refused: "keep" lies directly in the temporary folder but lacks the
  // "cv_" prefix, and "cv_nested" has the prefix but lies one level deeper.
  const fs::path outside = scratch_ / "keep";
  const fs::path nested = scratch_ / "keep" / "cv_nested";
  fs::create_directories(nested);
  removePrivateTempFolder(outside.string());
  removePrivateTempFolder(nested.string());
  // Removing "keep" would have taken this folder with it, so the one check covers both refusals.
  EXPECT_TRUE(fs::exists(nested));
  removePrivateTempFolder(folder);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PineconeAdapterTest, OnlyFoldersOfProcessesOfThisMachineThatAreGoneAreSwept) {
  // Folder names name their writer's installation: this test's machine
  // folder holds one.
  const char* before = std::getenv("PROGRAMDATA");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("PROGRAMDATA", (scratch_ / "programdata").c_str(), 1);
  (void)installationId();
  // Puts the variable back on every way out of the test, including the early return of a failed
  // ASSERT. It refers to saved, which is declared earlier and therefore still exists when this
  // destructor runs.
  struct Restore {
    const std::optional<std::string>& saved;
    ~Restore() {
      if (saved) {
        ::setenv("PROGRAMDATA", saved->c_str(), 1);
      } else {
        ::unsetenv("PROGRAMDATA");
      }
    }
  } restore{saved};
  // A pid no process has: a child that ended and was reaped.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it runs no exit handlers and does not flush the test output
  // it inherited. The parent then waits for it, since a child not yet reaped would still hold its
  // pid.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  const std::string mine = temporaryOwnerTag(3);  // "<this pid>-<installation and boot digits><unique digits>"
  // What follows the pid: nine digits for the installation and boot, then the unique digits. The
  // folder names below are built by exchanging one of these parts at a time.
  const std::string digits = mine.substr(mine.find('-') + 1);
  const fs::path temp = fs::temp_directory_path();

  const fs::path dead = temp / ("cv_pinecone_" + std::to_string(pid) + "-" + digits);
  fs::create_directories(dead);
  std::ofstream(dead / "snapshot_docs.jsonl") << "{\"_manifest\":true}\n";
  const std::string live = makePrivateTempFolder("cv_pinecone_");
  folders_.push_back(live);
  // The writer's pid is gone here too, but the nine digits name another machine. A pid says
  // nothing about processes elsewhere, so the folder must stay.
  const fs::path otherMachine = temp / ("cv_pinecone_" + std::to_string(pid) + "-" + std::string(9, '0') + digits.substr(9));
  fs::create_directories(otherMachine);
  // The name carries no owner, so nothing shows whether its writer still runs.
  const fs::path untagged = temp / "cv_pinecone_Ab12Cd";
  fs::create_directories(untagged);
  const fs::path kept = scratch_ / "kept";
  fs::create_directories(kept);
  std::ofstream(kept / "f") << "x";
  // The name alone would qualify, with a dead pid and this machine's digits, but the entry is a
  // link. Following it would delete the contents of a folder that lies somewhere else.
  const fs::path link = temp / ("cv_ai_restore_" + std::to_string(pid) + "-" + digits.substr(0, 9) + "000000001");
  fs::create_directory_symlink(kept, link);

  // Of the five entries only the folder of the ended child may go, and the result counts just that
  // one.
  EXPECT_EQ(removeDeadPrivateTempFolders(), 1);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(otherMachine));
  EXPECT_TRUE(fs::exists(untagged));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(kept / "f"));
  // A folder made by this process must carry its pid, because the sweep relies on that to
  // recognise it as still in use.
  EXPECT_EQ(fs::path(live).filename().string().rfind("cv_pinecone_" + std::to_string(::getpid()) + "-", 0), 0u);
}

TEST_F(PineconeAdapterTest, ACancelledSnapshotOrRestoreStopsBetweenRequestsAndLeavesNothing) {
  server_->createIndex("docs", 2);
  server_->upsert("docs", "", makeVectors("d", 450, 2));
  VectorDbSnapshot s = snapshot("docs");

  CancellationToken token;
  PineconeAdapterOptions o;
  o.controlPlaneUrl = server_->url();
  o.transport = std::make_shared<CurlHttpTransport>();
  // The options hold a copy of the token, yet cancelling the local one below reaches the adapter,
  // so copies share one state.
  o.cancel = token;
  PineconeAdapter cancellable(o);
  const VectorDbIndex index = indexNamed("docs");

  // Cancelled after the second upsert: the index this restore made goes.
  int upserts = 0;
  cancellable.setRestoreProgress([&](std::int64_t, std::int64_t) {
    // The progress callback runs after a batch is stored, so the cancellation arrives between two
    // requests. Of the five batches that 450 vectors need, the third is not sent.
    if (++upserts == 2) token.cancel();
  });
  EXPECT_THROW(cancellable.restoreSnapshot(connection_, s, "copy"), BackupCancelledException);
  EXPECT_EQ(upserts, 2);
  // The token is still cancelled at this point, so the deletion during cleanup must go out in
  // spite of it.
  EXPECT_FALSE(server_->hasIndex("copy"));

  // A cancelled snapshot sends nothing and leaves no folder.
  server_->clearJournal();
  // The token stays cancelled, so the same adapter refuses the next call before its first request,
  // as the empty journal shows.
  EXPECT_THROW(cancellable.snapshotIndex(connection_, index), BackupCancelledException);
  EXPECT_TRUE(server_->journal().empty());
  int folders = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    folders += e.path().filename().string().rfind("cv_pinecone_", 0) == 0;
  EXPECT_EQ(folders, 1);  // the earlier snapshot's alone
}

}  // namespace
}  // namespace corvane
