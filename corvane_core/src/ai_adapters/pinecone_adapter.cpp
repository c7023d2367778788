#include "ai_adapters/pinecone_adapter.h"
#include "ai_adapters/pinecone_reply_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <unordered_set>
#include <thread>

#include "common/bounded_json.h"
#include "common/time_format.h"
#include "common/visible_text.h"
#include "net/url.h"
#include "platform/atomic_file.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Buffered appends to a snapshot file; every failure raises FileSystemError.
class LineWriter {
 public:
  explicit LineWriter(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw FileSystemError("open failed", path, errno);
  }
  ~LineWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  void line(const std::string& text) {
    buffer_ += text;
    buffer_ += '\n';
    if (buffer_.size() >= (1u << 20)) flush();
  }
  void flush() {
    writeAllToFd(fd_, ByteSpan(reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()), path_);
    buffer_.clear();
  }
  void close() {
    flush();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw FileSystemError("close failed", path_, errno);
  }

 private:
  std::string path_;
  std::string buffer_;
  int fd_ = -1;
};

bool isBlank(const std::string& line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}

json nullIfAbsent(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Reads a snapshot file line by line; the line number counts from 1.
class SnapshotLines {
 public:
  explicit SnapshotLines(const std::string& path) : in_(path, std::ios::binary) {
    if (!in_) throw FileSystemError("open failed", path, errno);
  }
  bool next(std::string& line) {
    if (!std::getline(in_, line)) return false;
    ++number_;
    return true;
  }
  std::int64_t number() const { return number_; }

 private:
  std::ifstream in_;
  std::int64_t number_ = 0;
};

// The vector record of one non-blank line: {"id", "values"} plus "metadata"
// when present and not null; `ns` receives the namespace. Every value must
// be a number and, when `dimension` is given, there must be that many of them;
// metadata must be an object when present.
json vectorRecord(const std::string& line, std::int64_t number, std::string& ns,
                  std::optional<std::int64_t> dimension = std::nullopt) {
  const std::string where = "Snapshot line " + std::to_string(number);
  json value;
  try {
    // A line of a file this device did not write may be nested too deep to handle.
    value = parseBoundedJson<json>(line);
  } catch (const JsonTooComplexError& e) {
    throw VectorDpAdapterFormatException(where + " is " + e.what() + ".");
  } catch (const json::parse_error& e) {
    // The parser sees one line at a time and would say "line 1": the error
    // names the file's own line (a snapshot cut short ends mid-line).
    throw VectorDpAdapterFormatException(where + " is not valid JSON (column " + std::to_string(e.byte) +
                                         "); the snapshot file is damaged or cut short.");
  }
  if (!value.is_object() || !value.contains("id") || !value["id"].is_string() || value["id"].get_ref<const std::string&>().empty() ||
      !value.contains("values") || !value["values"].is_array()) {
    throw VectorDpAdapterFormatException(where + " is not a vector record.");
  }
  const json& n = nullIfAbsent(value, "namespace");
  if (!n.is_null() && !n.is_string()) {
    throw VectorDpAdapterFormatException(where + " has a namespace that is not text.");
  }
  const json& values = value["values"];
  for (const json& v : values) {
    if (!v.is_number()) throw VectorDpAdapterFormatException(where + " has a value that is not a number.");
  }
  if (dimension && static_cast<std::int64_t>(values.size()) != *dimension) {
    throw VectorDpAdapterFormatException(where + " has " + std::to_string(values.size()) +
                                         " values where the index's dimension is " + std::to_string(*dimension) + ".");
  }
  ns = n.is_string() ? n.get<std::string>() : "";
  json record = {{"id", std::move(value["id"])}, {"values", std::move(value["values"])}};
  auto meta = value.find("metadata");
  if (meta != value.end() && !meta->is_null()) {
    if (!meta->is_object()) throw VectorDpAdapterFormatException(where + " has metadata that is not an object.");
    record["metadata"] = std::move(*meta);
  }
  return record;
}

// One fetch request of a page: its address and the page's ids [first, end) it asks.
struct FetchRequest {
  std::string url;
  std::size_t first = 0;
  std::size_t end = 0;
};

// The fetch requests of one page: the ids in page order, cut so that no
// address passes `maxUrl` bytes (a single id that alone passes it still goes,
// on its own).
std::vector<FetchRequest> fetchRequests(const std::string& base, const std::vector<std::string>& ids,
                                        const std::string& ns, std::size_t maxUrl) {
  const std::string nsPart = ns.empty() ? "" : "&" + buildQuery({{"namespace", ns}});
  std::vector<FetchRequest> out;
  std::string query;
  std::size_t first = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string part = buildQuery({{"ids", ids[i]}});
    if (i > first && base.size() + query.size() + 1 + part.size() + nsPart.size() > maxUrl) {
      out.push_back({base + query + nsPart, first, i});
      query.clear();
      first = i;
    }
    if (i > first) query += "&";
    query += part;
  }
  if (first < ids.size()) out.push_back({base + query + nsPart, first, ids.size()});
  return out;
}

// A fetched vector that a restore would refuse (no text id, values that are
// not numbers, or not as many as the index's dimension) fails the snapshot.
void refuseUnloadableVector(const ordered_json& line, const std::string& ns, std::optional<std::int64_t> dimension) {
  const auto& id = line["id"];
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) {
    throw VectorDbException("Pinecone vectors/fetch returned a vector without an id in " + namespaceLabel(ns) + ".");
  }
  const std::string name = id.get<std::string>();
  const auto& values = line["values"];
  bool numbers = values.is_array();
  if (numbers)
    for (const auto& v : values) numbers = numbers && v.is_number();
  if (!numbers) {
    throw VectorDbException("Vector \"" + name + "\" in " + namespaceLabel(ns) +
                            " has values that are not a list of numbers; a snapshot holding it could not be restored.");
  }
  if (dimension && static_cast<std::int64_t>(values.size()) != *dimension) {
    throw VectorDbException("Vector \"" + name + "\" in " + namespaceLabel(ns) + " has " + std::to_string(values.size()) +
                            " values where the index's dimension is " + std::to_string(*dimension) +
                            "; a snapshot holding it could not be restored.");
  }
}

// Where the vectors written fall short of what the index statistics report:
// one text per shortfall, none when the snapshot holds everything counted.
json snapshotShortfalls(const json& stats, const std::map<std::string, std::int64_t>& written, std::int64_t count,
                        const std::vector<std::string>& missing, const std::vector<std::string>& answeredWrong) {
  json reasons = json::array();
  std::int64_t stated = 0;
  const json namespaces = nullIfAbsent(stats, "namespaces");
  if (namespaces.is_object()) {
    for (const auto& [ns, entry] : namespaces.items()) {
      const json n = entry.is_object() ? nullIfAbsent(entry, "vectorCount") : json(nullptr);
      if (!n.is_number_integer()) continue;
      stated += n.get<std::int64_t>();
      auto it = written.find(ns);
      const std::int64_t have = it == written.end() ? 0 : it->second;
      if (have < n.get<std::int64_t>()) {
        reasons.push_back(namespaceLabel(ns) + ": " + std::to_string(have) + " of " + std::to_string(n.get<std::int64_t>()) +
                          " vectors written");
      }
    }
  }
  const json total = nullIfAbsent(stats, "totalVectorCount");
  if (total.is_number_integer() && count < total.get<std::int64_t>() && (reasons.empty() || stated < total.get<std::int64_t>())) {
    reasons.push_back("the index holds " + std::to_string(total.get<std::int64_t>()) + " vectors; " + std::to_string(count) +
                      " were written");
  }
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size() && i < 5; ++i) names += (i ? ", " : "") + std::string("\"") + missing[i] + "\"";
    if (missing.size() > 5) names += ", …";
    reasons.push_back(std::to_string(missing.size()) + " listed vector" + (missing.size() == 1 ? " was" : "s were") +
                      " missing from the fetch replies: " + names);
  }
  if (!answeredWrong.empty()) {
    std::string names;
    for (std::size_t i = 0; i < answeredWrong.size() && i < 5; ++i) names += (i ? ", " : "") + answeredWrong[i];
    if (answeredWrong.size() > 5) names += ", …";
    reasons.push_back(std::to_string(answeredWrong.size()) + " listed vector" +
                      (answeredWrong.size() == 1 ? " was" : "s were") +
                      " answered with another vector's record and left out: " + names);
  }
  return reasons;
}

// The vectors the statistics count in `ns`: its own count, or the index's
// total when the statistics name no namespaces; nothing when neither is given.
std::optional<std::int64_t> countedIn(const ordered_json& stats, const std::string& ns) {
  auto namespaces = stats.find("namespaces");
  if (namespaces == stats.end() || namespaces->is_null()) {
    auto total = stats.find("totalVectorCount");
    if (total != stats.end() && total->is_number_integer() && total->get<std::int64_t>() >= 0) {
      return total->get<std::int64_t>();
    }
    return std::nullopt;
  }
  auto entry = namespaces->find(ns);
  if (entry == namespaces->end() || !entry->is_object()) return std::nullopt;
  auto count = entry->find("vectorCount");
  if (count == entry->end() || !count->is_number_integer() || count->get<std::int64_t>() < 0) return std::nullopt;
  return count->get<std::int64_t>();
}

}  // namespace

PineconeAdapter::PineconeAdapter(PineconeAdapterOptions options) : options_(std::move(options)) {
  if (options_.controlPlaneUrl.empty()) options_.controlPlaneUrl = kDefaultControlPlaneUrl;
  while (options_.controlPlaneUrl.size() > 1 && options_.controlPlaneUrl.back() == '/') options_.controlPlaneUrl.pop_back();
  if (!options_.transport) options_.transport = defaultHttpTransport();
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  if (!options_.sleep) {
    // A cancellation ends the readiness wait's pause at once.
    options_.sleep = [cancel = options_.cancel](std::chrono::milliseconds d) {
      if (cancel) cancel->waitFor(d);
      else std::this_thread::sleep_for(d);
    };
  }
}

HttpHeaders PineconeAdapter::headers(const VectorDbConnection& connection) const {
  return {{"Api-Key", connection.apiKey},
          {"X-Pinecone-API-Version", kApiVersion},
          {"Content-Type", "application/json"},
          {"Accept", "application/json"}};
}

std::string PineconeAdapter::controlPlaneUri(const std::string& path) const { return options_.controlPlaneUrl + path; }

std::string PineconeAdapter::dataPlaneUri(const std::string& host, const std::string& path) {
  std::string base = host.rfind("http", 0) == 0 ? host : "https://" + host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

PineconeAdapter::Reply PineconeAdapter::send(const VectorDbConnection& connection, const std::string& method,
                                             const std::string& url, const std::string& body, const ReplyKind& kind,
                                             std::chrono::milliseconds timeout) {
  throwIfCancelled(options_.cancel);
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = headers(connection);
  request.body = toBytes(body);
  // A reply past its kind's cap, or a request that takes longer than its
  // time-out (a server trickling a byte a second), ends here with an error.
  request.maxBodyBytes = kind.maxBytes;
  request.timeout = timeout.count() > 0 ? timeout : options_.requestTimeout;
  if (request.timeout.count() > 0 && request.connectTimeout > request.timeout) request.connectTimeout = request.timeout;
  try {
    HttpResponse response = options_.transport->send(request);
    return {response.status, toString(response.body), url, &kind};
  } catch (const ReplyTooLargeError&) {
    throw VectorDbException("Pinecone " + std::string(kind.what) + " failed: the reply of " + redactedUrl(url) +
                            " is larger than " + byteCapText(kind.maxBytes));
  }
}

template <class J>
J PineconeAdapter::parseReply(const Reply& reply) {
  JsonBounds bounds;
  if (reply.kind) bounds.maxBytes = reply.kind->maxParsed;
  try {
    return parseBoundedJson<J>(reply.body, bounds);  // a syntax error passes to the caller
  } catch (const JsonTooComplexError& e) {
    throw VectorDbException("Pinecone " + std::string(reply.kind ? reply.kind->what : "request") + " failed: the reply of " +
                            redactedUrl(reply.url) + " is " + e.what());
  }
}

json PineconeAdapter::parseObjectOrThrow(const Reply& reply) {
  json value = parseReply<json>(reply);
  if (!value.is_object()) throw FormatError("Pinecone " + std::string(reply.kind->what) + " reply is not a JSON object");
  return value;
}

bool PineconeAdapter::ping(const VectorDbConnection& connection) {
  try {
    return send(connection, "GET", controlPlaneUri("/indexes"), "", kListIndexesReply, options_.pingTimeout).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<VectorDbIndex> PineconeAdapter::listIndexes(const VectorDbConnection& connection) {
  Reply reply = send(connection, "GET", controlPlaneUri("/indexes"), "", kListIndexesReply);
  if (reply.status != 200) {
    throw VectorDbException("Pinecone list indexes failed: " + std::to_string(reply.status) + " " + shownServerText(reply.body));
  }
  json body = parseObjectOrThrow(reply);
  std::vector<VectorDbIndex> out;
  const json list = nullIfAbsent(body, "indexes");
  if (list.is_null()) return out;
  if (!list.is_array()) throw FormatError("Pinecone list indexes reply: \"indexes\" is not a list");
  for (const json& entry : list) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
      throw FormatError("Pinecone list indexes reply: an index has no text \"name\"");
    }
    VectorDbIndex index;
    index.name = entry["name"];
    const json& dim = nullIfAbsent(entry, "dimension");
    if (dim.is_number_integer()) index.dimension = dim.get<std::int64_t>();
    for (const char* key : {"metric", "host", "spec", "status"}) index.details[key] = nullIfAbsent(entry, key);
    out.push_back(std::move(index));
  }
  return out;
}

json PineconeAdapter::describe(const VectorDbConnection& connection, const std::string& name, int& status) {
  Reply reply = send(connection, "GET", controlPlaneUri("/indexes/" + uriEncode(name)), "", kDescribeReply);
  status = reply.status;
  if (status != 200) return json(nullptr);
  json description = parseObjectOrThrow(reply);
  requireIndexName(description, name, reply.url);
  return description;
}

std::int64_t PineconeAdapter::streamVectors(const VectorDbConnection& connection, const std::string& host,
                                            const std::string& ns, std::optional<std::int64_t> counted,
                                            std::int64_t ceiling,
                                            const std::function<void(const json&)>& emit,
                                            std::vector<std::string>& missing,
                                            std::vector<std::string>& answeredWrong) {
  std::int64_t emitted = 0;
  std::optional<std::string> token;
  // A server that hands out a token again, lists an id again (pages that
  // alternate under fresh tokens) or more ids than the index holds would
  // keep the listing, and the snapshot file, growing for ever. Ids are kept
  // as 64-bit hashes: 8 bytes each.
  std::set<std::string> tokensSeen;
  std::unordered_set<std::uint64_t> idsSeen;
  const std::optional<std::int64_t> most =
      counted && *counted <= ceiling ? std::optional<std::int64_t>(*counted + *counted / 10 + kListMargin) : std::nullopt;
  for (;;) {
    QueryParams query = {{"limit", std::to_string(kPageSize)}};
    if (!ns.empty()) query.emplace_back("namespace", ns);
    if (token) query.emplace_back("paginationToken", *token);
    Reply page = send(connection, "GET", dataPlaneUri(host, "/vectors/list?" + buildQuery(query)), "", kListReply);
    if (page.status != 200) {
      throw VectorDbException("Pinecone vectors/list failed: " + std::to_string(page.status) + " " + shownServerText(page.body));
    }
    json listed = parseObjectOrThrow(page);
    requireNamespace(listed, ns, "vectors/list", page.url);
    const json entries = nullIfAbsent(listed, "vectors");
    if (!entries.is_null() && !entries.is_array()) throw FormatError("Pinecone vectors/list reply: \"vectors\" is not a list");
    // An empty page ends the namespace, even when it carries a token.
    if (entries.is_null() || entries.empty()) break;
    std::vector<std::string> ids;
    for (const json& entry : entries) {
      if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) {
        throw FormatError("Pinecone vectors/list reply: an entry has no text \"id\"");
      }
      ids.push_back(entry["id"]);
    }
    json pagination = nullIfAbsent(listed, "pagination");
    json next = pagination.is_object() ? nullIfAbsent(pagination, "next") : json(nullptr);
    const bool more = next.is_string() && !next.get<std::string>().empty();
    if (more && !tokensSeen.insert(next.get<std::string>()).second) {
      throw VectorDbException("Pinecone vectors/list failed: the server returned the same page token twice in " +
                              namespaceLabel(ns));
    }
    for (const std::string& id : ids) {
      if (!idsSeen.insert(std::hash<std::string>{}(id)).second) {
        throw VectorDbException("Pinecone vectors/list failed: the server listed the vector \"" + shownServerText(id, 200) +
                                "\" of " + namespaceLabel(ns) + " twice");
      }
    }
    // Whatever the statistics say (nothing, a count that is no integer, an
    // absurd one), a snapshot never holds more than its ceiling.
    if (static_cast<std::int64_t>(idsSeen.size()) > ceiling) {
      throw VectorDbException("Pinecone vectors/list failed: the server listed more vectors than the " +
                              std::to_string(options_.maxSnapshotVectors) +
                              " a snapshot may hold (the setting ai_snapshot_max_vectors)");
    }
    if (most && static_cast<std::int64_t>(idsSeen.size()) > *most) {
      throw VectorDbException("Pinecone vectors/list failed: the server listed more than " + std::to_string(*most) +
                              " vectors in " + namespaceLabel(ns) + ", where the index statistics count " +
                              std::to_string(*counted));
    }
    // Long ids make a page's address too long for one request (the service
    // answers 414): the page is fetched in as many requests as it takes.
    for (const FetchRequest& request : fetchRequests(dataPlaneUri(host, "/vectors/fetch?"), ids, ns, kMaxFetchUrl)) {
      Reply fetched = send(connection, "GET", request.url, "", kFetchReply);
      if (fetched.status != 200) throw VectorDbException("Pinecone vectors/fetch failed: " + std::to_string(fetched.status));
      const json reply = parseObjectOrThrow(fetched);
      requireNamespace(reply, ns, "vectors/fetch", fetched.url);
      const json records = nullIfAbsent(reply, "vectors");
      if (!records.is_null() && !records.is_object()) throw FormatError("Pinecone vectors/fetch reply: \"vectors\" is not an object");
      // In page order; an id listed but not fetched is passed over (and counted).
      for (std::size_t i = request.first; i < request.end; ++i) {
        auto it = records.is_object() ? records.find(ids[i]) : records.end();
        if (!records.is_object() || it == records.end() || !it->is_object()) {
          missing.push_back(ids[i]);
          continue;
        }
        if (it->contains("id")) {
          // A record that names another vector than the one asked for (the
          // server answered one id with another's record) is not this
          // vector: it is counted missing, never written in its place.
          const json& named = (*it)["id"];
          if (!named.is_string() || named.get_ref<const std::string&>() != ids[i]) {
            answeredWrong.push_back("\"" + shownServerText(ids[i], 200) + "\" answered with " +
                                    (named.is_string() ? "\"" + shownServerText(named.get<std::string>(), 200) + "\""
                                                       : std::string("a record without a text id")));
            continue;
          }
          emit(*it);
        } else {
          json record = *it;
          record["id"] = ids[i];
          emit(record);
        }
        ++emitted;
      }
    }
    if (!more) break;
    token = next.get<std::string>();
  }
  return emitted;
}

ordered_json PineconeAdapter::indexStats(const VectorDbConnection& connection, const std::string& host) {
  Reply stats = send(connection, "POST", dataPlaneUri(host, "/describe_index_stats"), "{}", kStatsReply);
  if (stats.status != 200) throw VectorDbException("Pinecone index stats failed: " + std::to_string(stats.status));
  ordered_json body = parseReply<ordered_json>(stats);
  if (!body.is_object()) throw FormatError("Pinecone index stats reply is not a JSON object");
  return body;
}

VectorDbSnapshot PineconeAdapter::snapshotIndex(const VectorDbConnection& connection, const VectorDbIndex& index) {
  const json hostValue = index.details.is_object() ? nullIfAbsent(index.details, "host") : json(nullptr);
  if (!hostValue.is_string() || hostValue.get<std::string>().empty()) {
    throw VectorDbException("Pinecone index " + index.name + " has no host — cannot snapshot.");
  }
  const std::string host = hostValue.get<std::string>();
  Reply described = send(connection, "GET", controlPlaneUri("/indexes/" + uriEncode(index.name)), "", kDescribeReply);
  if (described.status != 200) throw VectorDbException("Pinecone describe index failed: " + std::to_string(described.status));
  ordered_json description = parseReply<ordered_json>(described);
  if (!description.is_object()) throw FormatError("Pinecone describe index reply is not a JSON object");
  // Another index's description would go into the snapshot as this one's:
  // every restore of it would then be refused or build the wrong index.
  requireIndexName(description, index.name, described.url);

  const std::string folder = makePrivateTempFolder("cv_pinecone_");
  const std::string path = (fs::path(folder) / ("snapshot_" + safeSnapshotName(index.name) + ".jsonl")).string();
  try {
    LineWriter out(path);
    const SystemTime at = std::chrono::system_clock::now();
    const std::string snapshotAt = utcIsoString(at);
    // "record_seal_version": the backup that uploads this file keeps seals of
    // version 2 in its vault record (chunk list, content and counts). Inside
    // the file, which is encrypted in the vault, it tells a restore that a
    // record without them was stripped of them.
    ordered_json manifest = {{"_manifest", true},
                             {"index", description},
                             {"snapshot_at", snapshotAt},
                             {"adapter_version", "1.0"},
                             {"record_seal_version", 2}};
    out.line(manifest.dump());

    const ordered_json statsBody = indexStats(connection, host);
    std::vector<std::string> namespaces;
    auto nsIt = statsBody.find("namespaces");
    if (nsIt == statsBody.end() || nsIt->is_null()) {
      namespaces.push_back("");
    } else {
      if (!nsIt->is_object()) throw FormatError("Pinecone index stats reply: \"namespaces\" is not an object");
      for (const auto& item : nsIt->items()) namespaces.push_back(item.key());
    }

    // A vector of another length than the index's dimension could never be
    // loaded again: the snapshot is refused now, not at restore time.
    const json dimValue = nullIfAbsent(json::parse(description.dump()), "dimension");
    const std::optional<std::int64_t> dimension =
        dimValue.is_number_integer() ? std::optional<std::int64_t>(dimValue.get<std::int64_t>()) : std::nullopt;
    std::int64_t count = 0;
    std::map<std::string, std::int64_t> written;
    std::vector<std::string> missing, answeredWrong;
    // Statistics that count more vectors than a snapshot may hold refuse it
    // before anything is listed.
    const auto stated = statsBody.find("totalVectorCount");
    if (stated != statsBody.end() && stated->is_number_integer() &&
        stated->get<std::int64_t>() > options_.maxSnapshotVectors) {
      throw VectorDbException("Pinecone index " + index.name + " holds " + std::to_string(stated->get<std::int64_t>()) +
                              " vectors by its statistics, more than the " + std::to_string(options_.maxSnapshotVectors) +
                              " a snapshot may hold (the setting ai_snapshot_max_vectors)");
    }
    for (const std::string& ns : namespaces) {
      std::int64_t taken = 0;
      for (const auto& [name, n] : written) taken += n;
      written[ns] += streamVectors(
          connection, host, ns, countedIn(statsBody, ns), options_.maxSnapshotVectors - taken,
          [&](const json& record) {
            ordered_json line;
            line["id"] = record.contains("id") && record["id"].is_string() ? record["id"] : json(nullptr);
            line["values"] = nullIfAbsent(record, "values");
            line["metadata"] = nullIfAbsent(record, "metadata");
            line["namespace"] = ns;
            refuseUnloadableVector(line, ns, dimension);
            out.line(line.dump());
          },
          missing, answeredWrong);
    }
    for (const auto& [ns, n] : written) count += n;
    out.close();
    const json reasons = snapshotShortfalls(json::parse(statsBody.dump()), written, count, missing, answeredWrong);

    VectorDbSnapshot snapshot;
    snapshot.versionLabel = snapshotAt;
    snapshot.bytesTransferred = static_cast<std::int64_t>(fs::file_size(path));
    snapshot.localPath = path;
    snapshot.metadata = {{"index_name", index.name},
                         {"vector_count", count},
                         {"namespaces", namespaces},
                         {"index_spec", json::parse(description.dump())}};
    const json total = nullIfAbsent(json::parse(statsBody.dump()), "totalVectorCount");
    if (total.is_number_integer()) snapshot.metadata["index_vector_count"] = total;
    if (!reasons.empty()) {
      snapshot.metadata["incomplete"] = true;
      snapshot.metadata["incomplete_reasons"] = reasons;
    }
    return snapshot;
  } catch (...) {
    // The partial file holds vectors in clear: it goes with its folder.
    removePrivateTempFolder(folder);
    throw;
  }
}

void PineconeAdapter::createTarget(const VectorDbConnection& connection, const std::string& name,
                                   const json& description) {
  json body = {{"name", name}, {"dimension", nullIfAbsent(description, "dimension")}};
  const json metric = nullIfAbsent(description, "metric");
  body["metric"] = metric.is_null() ? json("cosine") : metric;
  const json spec = nullIfAbsent(description, "spec");
  if (!spec.is_null()) body["spec"] = spec;
  Reply created = send(connection, "POST", controlPlaneUri("/indexes"), body.dump(), kCreateReply);
  if (created.status >= 400) {
    throw VectorDbException("Pinecone create index failed: " + std::to_string(created.status) + " " + shownServerText(created.body));
  }
}

void PineconeAdapter::waitForIndexReady(const VectorDbConnection& connection, const std::string& name) {
  const auto deadline = options_.now() + options_.readyTimeout;
  while (options_.now() < deadline) {
    int status = 0;
    json d = describe(connection, name, status);
    if (status == 200) {
      const json st = nullIfAbsent(d, "status");
      if (st.is_object() && st.value("ready", false) == true) return;
    }
    options_.sleep(options_.readyPollInterval);
  }
  throw VectorDbException("Timed out waiting for Pinecone index \"" + name + "\" to become ready.");
}

void PineconeAdapter::deleteIndex(const VectorDbConnection& connection, const std::string& name) noexcept {
  try {
    // Sent even when the run was cancelled: the index this restore made goes.
    HttpRequest request;
    request.method = "DELETE";
    request.url = controlPlaneUri("/indexes/" + uriEncode(name));
    request.headers = headers(connection);
    request.maxBodyBytes = kControlReplyCap;
    request.timeout = options_.requestTimeout;
    HttpResponse response = options_.transport->send(request);
    if (response.status >= 400 && response.status != 404) {
      std::cerr << "PineconeAdapter: could not delete the index \"" << oneLineText(name)
                << "\" this restore created: " << response.status << " " << shownServerText(toString(response.body))
                << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "PineconeAdapter: could not delete the index \"" << oneLineText(name)
              << "\" this restore created: " << oneLineText(e.what()) << std::endl;
  }
}

void PineconeAdapter::restoreSnapshot(const VectorDbConnection& connection, const VectorDbSnapshot& snapshot,
                                      const std::string& targetIndexName) {
  std::error_code ec;
  if (!fs::is_regular_file(snapshot.localPath, ec)) {
    throw VectorDbException("Snapshot working file not found: " + snapshot.localPath);
  }

  // Pre-pass: the whole file is checked before anything is created, so a
  // damaged file leaves no half-filled index behind.
  json indexDescription;
  std::int64_t total = 0;
  std::map<std::string, std::vector<std::size_t>> idHashes;
  {
    SnapshotLines lines(snapshot.localPath);
    std::string line;
    if (!lines.next(line)) throw VectorDbException("Snapshot file is empty.");
    json manifest;
    try {
      manifest = parseBoundedJson<json>(line, {}, false);
    } catch (const JsonTooComplexError&) {
      manifest = json(json::value_t::discarded);
    }
    if (manifest.is_discarded() || !manifest.is_object() || nullIfAbsent(manifest, "_manifest") != json(true)) {
      throw VectorDpAdapterFormatException("First snapshot line is not a manifest.");
    }
    indexDescription = nullIfAbsent(manifest, "index");
    if (!indexDescription.is_object()) {
      throw VectorDpAdapterFormatException("Snapshot manifest has no index description.");
    }
    const json dim = nullIfAbsent(indexDescription, "dimension");
    if (!dim.is_number_integer() || dim.get<std::int64_t>() < 1) {
      throw VectorDpAdapterFormatException("Snapshot manifest gives no dimension of the index.");
    }
    const std::int64_t dimension = dim.get<std::int64_t>();
    std::string ns;
    while (lines.next(line)) {
      if (isBlank(line)) continue;
      const json record = vectorRecord(line, lines.number(), ns, dimension);
      idHashes[ns].push_back(std::hash<std::string>{}(record["id"].get_ref<const std::string&>()));
      ++total;
    }
  }
  // What the index must hold afterwards: the distinct ids of each namespace
  // (a file may name an id twice; the second upsert replaces the first).
  std::map<std::string, std::int64_t> expected;
  for (auto& [ns, hashes] : idHashes) {
    std::sort(hashes.begin(), hashes.end());
    expected[ns] = std::unique(hashes.begin(), hashes.end()) - hashes.begin();
    std::vector<std::size_t>().swap(hashes);
  }

  // Restores go into a new index only: an existing one may hold other data,
  // or another dimension or metric, and must not be mixed with the snapshot.
  int status = 0;
  describe(connection, targetIndexName, status);
  if (status == 200) {
    throw VectorDbException("Pinecone index \"" + targetIndexName +
                            "\" already exists. Restore into a new index name; nothing was written.");
  }
  createTarget(connection, targetIndexName, indexDescription);
  try {
    waitForIndexReady(connection, targetIndexName);
    json described = describe(connection, targetIndexName, status);
    const json hostValue = described.is_object() ? nullIfAbsent(described, "host") : json(nullptr);
    if (!hostValue.is_string() || hostValue.get<std::string>().empty()) {
      throw VectorDbException("Pinecone index " + targetIndexName + " has no host.");
    }
    upsertFile(connection, snapshot.localPath, hostValue.get<std::string>(), total);
    verifyRestoredCounts(connection, hostValue.get<std::string>(), targetIndexName, expected);
  } catch (...) {
    // A half-filled index this restore made would block a retry under the
    // same name (new indexes only): it goes.
    deleteIndex(connection, targetIndexName);
    throw;
  }
}

void PineconeAdapter::upsertFile(const VectorDbConnection& connection, const std::string& path,
                                 const std::string& host, std::int64_t total) {
  // Batches of 100 per namespace, numbered per namespace from 1. A batch is
  // sent when it is full; the rest of every namespace at the end, in the
  // order the namespaces first appeared.
  std::vector<std::string> order;
  std::map<std::string, json> pending;
  std::map<std::string, int> batchNumber;
  std::int64_t done = 0;
  auto flush = [&](const std::string& ns) {
    json& batch = pending[ns];
    if (batch.empty()) return;
    const int n = ++batchNumber[ns];
    const std::size_t size = batch.size();
    json body = {{"vectors", std::move(batch)}};
    if (!ns.empty()) body["namespace"] = ns;
    batch = json::array();
    upsertBatch(connection, host, ns, n, body, size);
    done += static_cast<std::int64_t>(size);
    if (restoreProgress_) restoreProgress_(done, total);
  };

  SnapshotLines lines(path);
  std::string line;
  lines.next(line);  // the manifest
  while (lines.next(line)) {
    if (isBlank(line)) continue;
    std::string ns;
    json record = vectorRecord(line, lines.number(), ns);
    auto it = pending.find(ns);
    if (it == pending.end()) {
      order.push_back(ns);
      it = pending.emplace(ns, json::array()).first;
    }
    it->second.push_back(std::move(record));
    if (it->second.size() >= kUpsertBatch) flush(ns);
  }
  for (const std::string& ns : order) flush(ns);
}

void PineconeAdapter::upsertBatch(const VectorDbConnection& connection, const std::string& host, const std::string& ns,
                                  int number, const json& body, std::size_t size) {
  const std::string text = body.dump();
  std::int64_t stored = 0;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Reply reply = send(connection, "POST", dataPlaneUri(host, "/vectors/upsert"), text, kUpsertReply);
    if (reply.status >= 400) {
      throw VectorDbException("Pinecone upsert failed for namespace \"" + ns + "\" batch " + std::to_string(number) + ": " +
                              std::to_string(reply.status) + " " + shownServerText(reply.body));
    }
    // The service says how many vectors it took; a reply that says fewer,
    // or nothing, is not taken as stored. Upserts replace by id, so sending
    // the batch again is safe.
    json parsed;
    try {
      parsed = parseReply<json>(reply);
    } catch (const json::parse_error&) {
      parsed = json(json::value_t::discarded);
    }
    const json count = parsed.is_object() ? nullIfAbsent(parsed, "upsertedCount") : json(nullptr);
    stored = count.is_number_integer() ? count.get<std::int64_t>() : 0;
    if (stored >= static_cast<std::int64_t>(size)) return;
    std::cerr << "PineconeAdapter: upsert of " << namespaceLabel(ns) << " batch " << number << " stored " << stored
              << " of " << size << " vectors" << (attempt == 1 ? "; sending it again" : "") << std::endl;
  }
  throw VectorDbException("Pinecone upsert stored " + std::to_string(stored) + " of " + std::to_string(size) +
                          " vectors of " + namespaceLabel(ns) + " batch " + std::to_string(number) +
                          ", also when sent again; the restore is incomplete.");
}

void PineconeAdapter::verifyRestoredCounts(const VectorDbConnection& connection, const std::string& host,
                                           const std::string& targetIndexName,
                                           const std::map<std::string, std::int64_t>& expected) {
  const auto deadline = options_.now() + options_.countSettleTimeout;
  for (;;) {
    const json stats = json::parse(indexStats(connection, host).dump());
    const json namespaces = nullIfAbsent(stats, "namespaces");
    std::string shortfall;
    for (const auto& [ns, want] : expected) {
      if (want == 0) continue;
      std::int64_t have = 0;
      if (namespaces.is_object()) {
        auto it = namespaces.find(ns);
        if (it != namespaces.end() && it->is_object()) {
          const json n = nullIfAbsent(*it, "vectorCount");
          if (n.is_number_integer()) have = n.get<std::int64_t>();
        }
      }
      if (have < want) {
        shortfall += std::string(shortfall.empty() ? "" : "; ") + std::to_string(have) + " of " + std::to_string(want) +
                     " vectors in " + namespaceLabel(ns);
      }
    }
    if (shortfall.empty()) return;
    // The service counts new vectors a little later: a shortfall is believed
    // only once it has lasted.
    if (options_.now() >= deadline) {
      throw VectorDbException("Restore incomplete: the index \"" + targetIndexName + "\" holds " + shortfall +
                              " of the snapshot.");
    }
    options_.sleep(options_.countPollInterval);
  }
}

}  // namespace corvane
