#pragma once
// A local stand-in of the Pinecone REST API for tests, benchmarks and demos.
// It binds 127.0.0.1 only and serves, on one port:
//  - the control plane: GET /indexes, GET /indexes/<name>, POST /indexes,
//    DELETE /indexes/<name> (202);
//  - each index's data plane under /data/<index>: describe_index_stats,
//    vectors/list, vectors/fetch and vectors/upsert, vectors kept per
//    namespace ("" is the default namespace).
// Every request must carry "Api-Key" (401 otherwise) and
// "X-Pinecone-API-Version: 2024-10" (400 otherwise, stricter than the
// service so that drift shows); a request target longer than 8 KiB answers
// 414, as the service does. Every request is journalled. Switches
// (methods here, POST /__admin/... over HTTP for a loopback caller with the
// key) make calls fail, drop ids from fetch replies, hand out a token with
// an empty page, add latency, delay listing of fresh vectors and make new
// indexes ready only after a number of describes or milliseconds.
//
// start() and stop() belong to the owning thread; every other member is
// safe from any thread while the server runs. State is in memory: vectors as
// float arrays plus their metadata text, so a few hundred thousand vectors
// of modest dimension fit easily.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane::standin {

struct PineconeOptions {
  std::string apiKey = "pinecone-test-key";
  // A created index reports ready only once it has been described this many
  // times, and once this many milliseconds have passed since its creation.
  int readyAfterDescribes = 0;
  int readyAfterMs = 0;
  // Journal request bodies (the benchmark turns this off: it upserts the
  // whole index through here).
  bool journalBodies = true;
};

// One vector as tests seed and read it.
struct StandinVector {
  std::string id;
  std::vector<float> values;
  std::optional<nlohmann::json> metadata;
};

class PineconeServer {
 public:
  explicit PineconeServer(PineconeOptions options = {});
  ~PineconeServer();
  PineconeServer(const PineconeServer&) = delete;
  PineconeServer& operator=(const PineconeServer&) = delete;

  // Binds 127.0.0.1:<port> (0 picks a free port), serves on threads and
  // returns the port. Throws std::runtime_error when the port is taken.
  int start(int port = 0);
  void stop();
  // "http://127.0.0.1:<port>": the control-plane base address.
  std::string url() const;
  const std::string& apiKey() const;

  // ---- State, for tests ----
  // Creates an index directly (ready at once unless `ready` is false).
  void createIndex(const std::string& name, int dimension, const std::string& metric = "cosine",
                   bool ready = true, const nlohmann::json& spec = {{"serverless", {{"cloud", "aws"}, {"region", "us-east-1"}}}});
  bool hasIndex(const std::string& name) const;
  void upsert(const std::string& index, const std::string& ns, const std::vector<StandinVector>& vectors);
  // Every vector of a namespace, ids sorted.
  std::vector<StandinVector> vectors(const std::string& index, const std::string& ns) const;
  // Namespace names of an index that hold vectors, sorted.
  std::vector<std::string> namespaces(const std::string& index) const;
  // Index descriptions name "<base>/data/<index>" as the host, so that a
  // proxy in front of this server also sees the data-plane requests.
  void advertiseHostBase(const std::string& base);
  // Makes an index's description lack "host".
  void dropHost(const std::string& index);

  // ---- Switches ----
  // The call answers `status` with `body`: every occurrence (nth == 0) or
  // only the nth from now (1-based). Calls: "list_indexes", "describe_index",
  // "create_index", "delete_index", "describe_index_stats", "list", "fetch",
  // "upsert".
  void failCall(const std::string& call, int status, int nth = 0, const std::string& body = "{\"error\":\"injected\"}");
  // Fetch replies leave these ids out.
  void dropFromFetch(const std::vector<std::string>& ids);
  // Fetch replies answer each asked id (key) with the record of another id
  // (value), under the asked id: {"id-50": {"id": "id-51", ...}}.
  void answerFetchWith(const std::map<std::string, std::string>& answers);
  // The first list request of every namespace answers an empty page that
  // still carries a next token.
  void emptyFirstPageWithToken(bool on);
  // "normal", "empty" ({} namespaces) or "absent" (no "namespaces" key).
  void statsNamespaces(const std::string& mode);
  // Every request waits this long before it is answered.
  void latencyMs(int ms);
  // Vectors upserted less than this long ago are not listed yet.
  void listLagMs(int ms);
  // Requests whose path ends with `pathSuffix`, after the first `after` of
  // them, wait once answered until releaseHeld() (or stop()): a step in
  // progress for exactly as long as the test needs. clearSwitches() disarms it.
  void holdAfter(const std::string& pathSuffix, int after);
  // How many requests wait now.
  int heldRequests() const;
  // Lets every request held since holdAfter() go, those waiting now and
  // those still to come, until the next holdAfter().
  void releaseHeld();
  void clearSwitches();

  // Every request, oldest first: {"method", "path", "query": [[name, value],
  // ...] in order, "body": parsed JSON, raw text, or null}.
  nlohmann::json journal() const;
  void clearJournal();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::standin
