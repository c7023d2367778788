#pragma once
// PineconeAdapter: VectorDbAdapter over the Pinecone REST API (version
// "2024-10"): the control plane for indexes at a configurable base address,
// each index's own host for its vectors. Every request carries "Api-Key",
// "X-Pinecone-API-Version", "Content-Type" and "Accept".
//
// Snapshot: describe the index, write the manifest line, read the index
// statistics for its namespaces, then per namespace list ids 100 at a time
// and fetch them (a fetch's address stays within 8 KiB: a page of long ids
// is fetched in several requests), writing one line per vector as it
// arrives; one page of at most 100 vectors is held at a time. A failed or
// cancelled snapshot removes its folder. A vector whose number of values is
// not the index's dimension fails the snapshot, naming its id (no restore
// could load it); so do a listing that never ends (below). Afterwards the vectors written are compared with the
// index statistics (per namespace, and in total): a snapshot that holds
// fewer carries "incomplete": true and the reasons under
// "incomplete_reasons" in its metadata, and is still returned.
//
// Restore: a pre-pass checks every line of the file (manifest first, then
// vector records whose values are numbers, as many as the manifest's
// dimension) before anything is created; the target must not exist yet;
// it is created from the manifest's dimension, metric and spec and waited
// for (3 s steps, 180 s, on the injected clock); the vectors are upserted in
// batches of 100 per namespace while the file is read, so memory holds at
// most one batch per namespace in progress, plus 8 bytes per vector for the
// count check. Each upsert's "upsertedCount" must equal what was sent: a
// shortfall (or a reply without a count) is sent once more, then fails the
// restore. After the last batch the index statistics must show, in every
// namespace, as many vectors as the file holds distinct ids (polled until
// they settle, countSettleTimeout); a shortfall fails the restore. A
// restore that fails or is cancelled after it created the target deletes
// that index again, so a retry under the same name is not refused.
//
// Cancellation: the token of the options is looked at before every request
// and during the readiness wait; a cancelled call raises
// BackupCancelledException. A request already sent is waited for.
//
// Replies are checked against what was asked: an index description must
// name the index asked for, and every vectors/list and vectors/fetch reply
// the namespace asked for (a reply without "namespace" answers the default
// one); a reply that names another answers another request, and fails the
// call naming the server.
//
// Replies are bounded: each kind of request takes at most its cap of reply
// body (a list page 4 MiB, a fetch 64 MiB, the control plane's replies
// 4 MiB) and each request ends after requestTimeout (the ping after 10 s); a
// reply past its cap fails with an error naming the address and the cap, and
// an error body is shown cut to about 2,000 bytes. The listing of a namespace
// ends with an error when the server lists an id it listed before in that
// namespace, or more ids than the statistics counted there (plus a margin
// for writes during the backup): a listing that never ends would fill the
// disk with the snapshot file.
//
// One request at a time on the caller's thread; an adapter is used by one
// thread at a time. Memory: one page, plus 8 bytes per id listed in the
// namespace being read.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ai_adapters/vector_db_adapter.h"
#include "net/http_transport.h"
#include "runtime/cancellation.h"

namespace corvane {

struct PineconeAdapterOptions {
  // The control-plane base address (the setting "pinecone_control_plane_url").
  std::string controlPlaneUrl = "https://api.pinecone.io";
  std::shared_ptr<HttpTransport> transport;  // null: the default transport
  // The clock and the sleep of the readiness wait; tests pass virtual time.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds readyPollInterval{3000};
  std::chrono::milliseconds readyTimeout{180000};
  std::chrono::milliseconds pingTimeout{10000};
  // The longest any other request may take, start to end (the setting
  // "ai_request_timeout_seconds").
  std::chrono::milliseconds requestTimeout{300000};
  // The most vectors one snapshot holds, whatever the index statistics say
  // (the setting "ai_snapshot_max_vectors"): a listing that goes on past it
  // ends the snapshot with an error, and statistics that count more refuse
  // it before anything is listed. It bounds the clear-text snapshot file
  // when the statistics give no count, or an absurd one.
  std::int64_t maxSnapshotVectors = 10'000'000;
  // After a restore's last upsert: how long the index statistics may take
  // to show every vector (the service counts asynchronously), and the pause
  // between two looks.
  std::chrono::milliseconds countSettleTimeout{60000};
  std::chrono::milliseconds countPollInterval{2000};
  // Stops a snapshot or restore between requests (see the class comment).
  std::optional<CancellationToken> cancel;
};

class PineconeAdapter : public VectorDbAdapter {
 public:
  static constexpr const char* kDefaultControlPlaneUrl = "https://api.pinecone.io";
  static constexpr const char* kApiVersion = "2024-10";
  static constexpr std::size_t kPageSize = 100;
  static constexpr std::size_t kUpsertBatch = 100;
  // The longest fetch address sent; longer ones are refused (414) by the service.
  static constexpr std::size_t kMaxFetchUrl = 8192;
  // The largest reply bodies taken: a page of 100 ids; 100 vectors of up to
  // 20,000 values with their metadata; the control plane's replies, the
  // statistics and the upsert counts.
  static constexpr std::uint64_t kListReplyCap = 4u << 20;
  static constexpr std::uint64_t kFetchReplyCap = 64u << 20;
  static constexpr std::uint64_t kControlReplyCap = 4u << 20;
  // Ids a namespace's listing may hold beyond its count in the statistics
  // (besides a tenth more): vectors written while the backup runs.
  static constexpr std::int64_t kListMargin = 1000;

  explicit PineconeAdapter(PineconeAdapterOptions options = {});

  bool ping(const VectorDbConnection& connection) override;
  std::vector<VectorDbIndex> listIndexes(const VectorDbConnection& connection) override;
  VectorDbSnapshot snapshotIndex(const VectorDbConnection& connection, const VectorDbIndex& index) override;
  void restoreSnapshot(const VectorDbConnection& connection, const VectorDbSnapshot& snapshot,
                       const std::string& targetIndexName) override;

  // Called with (vectors upserted, vectors in the file) after each batch.
  void setRestoreProgress(std::function<void(std::int64_t, std::int64_t)> progress) {
    restoreProgress_ = std::move(progress);
  }

 private:
  // What a request is called in its errors, the most reply body it takes,
  // and the most memory its parsed reply may take (bounded_json.h; a reply
  // nested deeper than 100 levels is refused too).
  struct ReplyKind {
    const char* what;
    std::uint64_t maxBytes;
    std::uint64_t maxParsed;
  };
  static constexpr std::uint64_t kParsedCap = 32u << 20;
  static constexpr std::uint64_t kFetchParsedCap = 128u << 20;
  static constexpr ReplyKind kListIndexesReply{"list indexes", kControlReplyCap, kParsedCap};
  static constexpr ReplyKind kDescribeReply{"describe index", kControlReplyCap, kParsedCap};
  static constexpr ReplyKind kCreateReply{"create index", kControlReplyCap, kParsedCap};
  static constexpr ReplyKind kStatsReply{"index stats", kControlReplyCap, kParsedCap};
  static constexpr ReplyKind kListReply{"vectors/list", kListReplyCap, kParsedCap};
  static constexpr ReplyKind kFetchReply{"vectors/fetch", kFetchReplyCap, kFetchParsedCap};
  static constexpr ReplyKind kUpsertReply{"upsert", kControlReplyCap, kParsedCap};
  struct Reply {
    int status = 0;
    std::string body;
    std::string url;
    const ReplyKind* kind = nullptr;
  };
  // The reply's body as JSON within its kind's bounds: a syntax error raises
  // the parser's error; a passed bound raises VectorDbException "Pinecone
  // <what> failed: the reply of <address> is nested deeper than 100 levels"
  // (or "is larger than <n> MiB once parsed").
  template <class J>
  static J parseReply(const Reply& reply);
  // parseReply of an object; any other value raises FormatError "Pinecone <what> reply is not a JSON object".
  static nlohmann::json parseObjectOrThrow(const Reply& reply);
  // One request; `timeout` zero: options_.requestTimeout.
  Reply send(const VectorDbConnection& connection, const std::string& method, const std::string& url,
             const std::string& body, const ReplyKind& kind,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  std::string controlPlaneUri(const std::string& path) const;
  static std::string dataPlaneUri(const std::string& host, const std::string& path);
  HttpHeaders headers(const VectorDbConnection& connection) const;
  // The description of index `name` (status 200), or null; a description
  // that names another index, or none, raises VectorDbException (a reply
  // meant for another request).
  nlohmann::json describe(const VectorDbConnection& connection, const std::string& name, int& status);
  // Hands every vector of one namespace to `emit`; returns how many. Ids
  // listed but missing from the fetch replies are added to `missing`; ids
  // answered with a record that names another id are left out and described
  // in `answeredWrong`. Every vector emitted is one listed id, each once.
  // `counted`: the vectors the statistics count in the namespace, when known;
  // `ceiling`: the vectors this snapshot may still take (listing more raises).
  std::int64_t streamVectors(const VectorDbConnection& connection, const std::string& host, const std::string& ns,
                             std::optional<std::int64_t> counted, std::int64_t ceiling,
                             const std::function<void(const nlohmann::json& record)>& emit,
                             std::vector<std::string>& missing, std::vector<std::string>& answeredWrong);
  // The statistics reply of an index's host (a status other than 200 raises).
  nlohmann::ordered_json indexStats(const VectorDbConnection& connection, const std::string& host);
  // Polls the statistics until every namespace of `expected` holds at least
  // its count; raises naming the shortfall once countSettleTimeout passed.
  void verifyRestoredCounts(const VectorDbConnection& connection, const std::string& host,
                            const std::string& targetIndexName, const std::map<std::string, std::int64_t>& expected);
  void createTarget(const VectorDbConnection& connection, const std::string& name, const nlohmann::json& description);
  void waitForIndexReady(const VectorDbConnection& connection, const std::string& name);
  // Best effort: a failure is logged, never raised (the restore's own error wins).
  void deleteIndex(const VectorDbConnection& connection, const std::string& name) noexcept;
  void upsertFile(const VectorDbConnection& connection, const std::string& path, const std::string& host,
                  std::int64_t total);
  // One batch sent, its reply count believed only when it covers the batch.
  void upsertBatch(const VectorDbConnection& connection, const std::string& host, const std::string& ns, int number,
                   const nlohmann::json& body, std::size_t size);

  PineconeAdapterOptions options_;
  std::function<void(std::int64_t, std::int64_t)> restoreProgress_;
};

}  // namespace corvane
