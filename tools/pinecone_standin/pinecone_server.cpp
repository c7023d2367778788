/*
 * Serves an in-memory vector index service over HTTP, with switches that make it fail, lag or hold
 * its answers. One handler takes the GET, POST and DELETE requests: admin paths are answered at
 * once, and the others are journaled and go through route() to the control plane or the data
 * plane. The reply is computed under one mutex, and the wait for latency or a hold comes after the
 * mutex is released. The public methods change and read the same state under that mutex, so a test
 * can steer the server while it runs.
 */
#include "pinecone_standin/pinecone_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace corvane::standin {

using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

struct StoredVector {
  std::vector<float> values;
  std::string metadata;  // JSON text; empty when the vector has none
  // Compared with the list lag: a vector younger than the lag is left out of listings, though
  // fetch and the stats still see it.
  SteadyTime upsertedAt;
};

struct IndexState {
  std::string name;
  int dimension = 0;
  std::string metric;
  json spec;
  // When false, describe() leaves out the "host" field.
  bool hasHost = true;
  // Set by createIndex() to skip both readiness conditions in isReady().
  bool forcedReady = false;
  int describes = 0;
  SteadyTime createdAt;
  // Namespace name to vectors by id. The inner map's sorted order is what lets a page token name
  // just the last id sent.
  std::map<std::string, std::map<std::string, StoredVector>> namespaces;
};

// One injected failure. seen counts the matching calls for a rule with an nth; a rule with nth 0
// does not use it.
struct FailRule {
  std::string call;
  int status = 500;
  int nth = 0;  // 0: every occurrence
  int seen = 0;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
};

Reply jsonReply(int status, const json& value) { return {status, value.dump()}; }
Reply errorReply(int status, const std::string& message) {
  return jsonReply(status, {{"error", {{"code", status}, {"message", message}}}});
}

// Turns %XX into its byte and '+' into a space, so "a%2Fb+c" becomes "a/b c". A '%' without two
// hex digits after it is kept as it stands.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The query of a request target as decoded pairs, in the order sent.
std::vector<std::pair<std::string, std::string>> orderedQuery(const std::string& target) {
  // Repeated keys are kept as separate pairs, which the fetch call needs for "ids=a&ids=b". The
  // text is split before it is decoded, so an encoded '&' or '=' inside a value does not split it.
  std::vector<std::pair<std::string, std::string>> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string query = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!part.empty()) {
      auto eq = part.find('=');
      // A key without '=' counts as present with an empty value.
      if (eq == std::string::npos) out.emplace_back(percentDecode(part), "");
      else out.emplace_back(percentDecode(part.substr(0, eq)), percentDecode(part.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Writes two lowercase digits per byte. It makes page tokens from ids, so that an id with any
// bytes passes through a URL unchanged.
std::string hexOf(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reverses hexOf(). An odd digit at the end is ignored.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

// All the server's state. The member functions that work on the indexes, rules and journal take no
// lock themselves: the handler calls them with mu held, and locking mu again inside them would
// deadlock.
struct PineconeServer::Impl {
  explicit Impl(PineconeOptions o) : options(std::move(o)) {}

  PineconeOptions options;
  httplib::Server http;
  // Joinable while the server runs; start() and stop() use this to tell whether it was started.
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::map<std::string, IndexState> indexes;
  std::vector<FailRule> failRules;
  // Ids that a fetch leaves out of its answer as if they were not stored. Listing and stats still
  // count them.
  std::set<std::string> droppedIds;
  std::map<std::string, std::string> fetchAnswers;  // asked id -> id whose record answers it
  bool emptyFirstPage = false;
  // "normal" reports the namespaces, "empty" reports an empty object, and any other text leaves
  // the field out.
  std::string statsMode = "normal";
  int latency = 0;
  int listLag = 0;
  // holdAfter(): the armed suffix, how many matching requests still pass,
  // the release they wait for; guarded by mu, as is the gate below.
  std::string holdSuffix;
  // Above 0, that many matching requests still pass; at 0, matching requests take holdRelease as
  // the release to wait for.
  int holdPassLeft = -1;  // -1: not armed
  // A value of the releases counter, not a flag: a held request may go on once releases has
  // reached it.
  std::uint64_t holdRelease = 0;
  std::uint64_t releases = 0;
  int heldNow = 0;
  bool stopping = false;
  std::condition_variable holdCv;
  std::string hostBase;  // the data planes' base address named in descriptions ("" : this server)
  json journal = json::array();

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }

  json describe(IndexState& idx) {
    // Counted before readiness is worked out, so with readyAfterDescribes at 2 and no time limit
    // the second description already says "Ready". Listing the indexes counts as one describe for
    // each index too.
    idx.describes++;
    json d = {{"name", idx.name},
              {"dimension", idx.dimension},
              {"metric", idx.metric},
              {"spec", idx.spec},
              {"status", {{"ready", isReady(idx)}, {"state", isReady(idx) ? "Ready" : "Initializing"}}}};
    if (idx.hasHost) d["host"] = (hostBase.empty() ? baseUrl() : hostBase) + "/data/" + idx.name;
    return d;
  }

  // Both conditions must hold, enough descriptions and enough time since creation, unless
  // readiness was forced.
  bool isReady(const IndexState& idx) const {
    if (idx.forcedReady) return true;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - idx.createdAt);
    return idx.describes >= options.readyAfterDescribes && elapsed.count() >= options.readyAfterMs;
  }

  // An injected answer for this call, when a rule says so.
  std::optional<Reply> injected(const std::string& call) {
    for (auto it = failRules.begin(); it != failRules.end(); ++it) {
      if (it->call != call) continue;
      // A rule for every occurrence answers at once and stays. Rules for the same call that come
      // after it are not reached, so they do not count this call.
      if (it->nth == 0) return Reply{it->status, it->body};
      // With nth 3 the first two calls pass, the third gets the answer and the rule is removed, so
      // the fourth passes again. While a rule is still counting, the loop goes on, and later rules
      // for the same call count it as well.
      if (++it->seen == it->nth) {
        Reply r{it->status, it->body};
        failRules.erase(it);
        return r;
      }
    }
    return std::nullopt;
  }

  Reply route(const httplib::Request& req, const std::vector<std::pair<std::string, std::string>>& query, const json& body);
  Reply controlPlane(const httplib::Request& req, const json& body);
  Reply dataPlane(const std::string& indexName, const std::string& op, const httplib::Request& req,
                  const std::vector<std::pair<std::string, std::string>>& query, const json& body);
  Reply admin(const httplib::Request& req, const json& body);
};

Reply PineconeServer::Impl::controlPlane(const httplib::Request& req, const json& body) {
  if (req.path == "/indexes" && req.method == "GET") {
    // As in the other branches, the injected answer comes before any check or change, so a failed
    // call leaves the indexes as they were.
    if (auto r = injected("list_indexes")) return *r;
    json list = json::array();
    for (auto& [name, idx] : indexes) list.push_back(describe(idx));
    return jsonReply(200, {{"indexes", list}});
  }
  if (req.path == "/indexes" && req.method == "POST") {
    if (auto r = injected("create_index")) return *r;
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) return errorReply(400, "name is required");
    if (!body.contains("dimension") || !body["dimension"].is_number_integer() || body["dimension"].get<int>() < 1) {
      return errorReply(400, "dimension must be a positive integer");
    }
    std::string name = body["name"];
    // A second creation under the same name is refused and the stored index is kept, whereas
    // createIndex() replaces it.
    if (indexes.count(name)) return errorReply(409, "Resource " + name + " already exists");
    IndexState idx;
    idx.name = name;
    idx.dimension = body["dimension"];
    idx.metric = body.value("metric", "cosine");
    idx.spec = body.value("spec", json::object());
    idx.createdAt = std::chrono::steady_clock::now();
    auto& stored = indexes[name] = std::move(idx);
    json d = describe(stored);
    stored.describes--;  // the creation's own answer does not count as a describe
    return jsonReply(201, d);
  }
  if (req.path.rfind("/indexes/", 0) == 0 && req.method == "DELETE") {
    if (auto r = injected("delete_index")) return *r;
    // 9 is the length of "/indexes/", so what remains is the index name.
    std::string name = percentDecode(req.path.substr(9));
    // Erasing the index drops its namespaces and vectors with it.
    if (!indexes.erase(name)) return errorReply(404, "Resource " + name + " not found");
    return Reply{202, ""};
  }
  if (req.path.rfind("/indexes/", 0) == 0 && req.method == "GET") {
    if (auto r = injected("describe_index")) return *r;
    std::string name = percentDecode(req.path.substr(9));
    auto it = indexes.find(name);
    if (it == indexes.end()) return errorReply(404, "Resource " + name + " not found");
    return jsonReply(200, describe(it->second));
  }
  return errorReply(404, "Not found");
}

Reply PineconeServer::Impl::dataPlane(const std::string& indexName, const std::string& op, const httplib::Request& req,
                                      const std::vector<std::pair<std::string, std::string>>& query, const json& body) {
  auto it = indexes.find(indexName);
  // This comes before the injected answers, so a data call to an unknown index gets 404 and uses
  // up no failure rule.
  if (it == indexes.end()) return errorReply(404, "Index " + indexName + " not found");
  IndexState& idx = it->second;
  // Returns the first value sent for a key, or nothing when the key is absent. List depends on
  // that difference to tell a first page from a later one.
  auto param = [&](const std::string& key) -> std::optional<std::string> {
    for (const auto& [k, v] : query)
      if (k == key) return v;
    return std::nullopt;
  };

  if (op == "describe_index_stats" && req.method == "POST") {
    if (auto r = injected("describe_index_stats")) return *r;
    json stats = {{"dimension", idx.dimension}, {"indexFullness", 0.0}};
    std::int64_t total = 0;
    json ns = json::object();
    for (const auto& [name, vectors] : idx.namespaces) {
      // An upsert with no vectors still creates its namespace; such empty ones are not reported.
      if (vectors.empty()) continue;
      ns[name] = {{"vectorCount", vectors.size()}};
      total += static_cast<std::int64_t>(vectors.size());
    }
    if (statsMode == "normal") stats["namespaces"] = ns;
    else if (statsMode == "empty") stats["namespaces"] = json::object();
    // The total is sent in every stats mode, so it can be above zero while the namespaces are
    // empty or absent.
    stats["totalVectorCount"] = total;
    return jsonReply(200, stats);
  }
  if (op == "vectors/list" && req.method == "GET") {
    if (auto r = injected("list")) return *r;
    int limit = 100;
    if (auto l = param("limit")) {
      try {
        limit = std::stoi(*l);
      } catch (const std::exception&) {
        return errorReply(400, "limit must be a number");
      }
    }
    if (limit < 1 || limit > 100) return errorReply(400, "limit must be between 1 and 100");
    std::string ns = param("namespace").value_or("");
    auto token = param("paginationToken");
    // Only a request without a token gets the empty page. The token it hands out is "01", the
    // marker byte with no id after it, so the next request starts at the first vector and nothing
    // is skipped.
    if (emptyFirstPage && !token) {
      return jsonReply(200, {{"vectors", json::array()}, {"pagination", {{"next", hexOf(std::string("\x01"))}}}, {"namespace", ns}});
    }
    std::string startAfter;
    bool hasStart = false;
    if (token) {
      std::string decoded = unhex(*token);
      // A token is the hex form of a 0x01 byte followed by the last id sent. The marker tells a
      // token for "start at the beginning" from an empty one, which is refused.
      if (decoded.empty() || decoded[0] != '\x01') return errorReply(400, "bad paginationToken");
      startAfter = decoded.substr(1);
      hasStart = !startAfter.empty();
    }
    json page = json::array();
    std::optional<std::string> next;
    auto nsIt = idx.namespaces.find(ns);
    if (nsIt != idx.namespaces.end()) {
      auto now = std::chrono::steady_clock::now();
      // upper_bound starts after the given id even if that id is no longer stored, so paging goes
      // on when vectors change between pages.
      auto v = hasStart ? nsIt->second.upper_bound(startAfter) : nsIt->second.begin();
      std::string last;
      for (; v != nsIt->second.end(); ++v) {
        // Skipped vectors take no place on the page. This comes before the full-page test, so a
        // page token is given only when another visible vector follows.
        if (listLag > 0 && now - v->second.upsertedAt < std::chrono::milliseconds(listLag)) continue;
        // With limit 2 and ids a, b and c, the page holds a and b, and reaching c sets the token
        // to "0162", the marker and b. With only a and b the loop ends first and no token is sent.
        if (static_cast<int>(page.size()) == limit) {
          next = hexOf("\x01" + last);
          break;
        }
        page.push_back({{"id", v->first}});
        last = v->first;
      }
    }
    json reply = {{"vectors", page}, {"namespace", ns}, {"usage", {{"readUnits", 1}}}};
    if (next) reply["pagination"] = {{"next", *next}};
    return jsonReply(200, reply);
  }
  if (op == "vectors/fetch" && req.method == "GET") {
    if (auto r = injected("fetch")) return *r;
    std::string ns = param("namespace").value_or("");
    json vectors = json::object();
    auto nsIt = idx.namespaces.find(ns);
    for (const auto& [k, id] : query) {
      if (k != "ids") continue;
      // Unknown, dropped or missing ids are left out of the answer instead of failing the call.
      if (droppedIds.count(id) || nsIt == idx.namespaces.end()) continue;
      auto answer = fetchAnswers.find(id);
      // The record of the substitute id is sent under the id that was asked for, while its own
      // "id" field names the substitute.
      const std::string source = answer == fetchAnswers.end() ? id : answer->second;
      auto v = nsIt->second.find(source);
      if (v == nsIt->second.end()) continue;
      json record = {{"id", source}, {"values", v->second.values}};
      if (!v->second.metadata.empty()) record["metadata"] = json::parse(v->second.metadata);
      vectors[id] = std::move(record);
    }
    return jsonReply(200, {{"vectors", vectors}, {"namespace", ns}, {"usage", {{"readUnits", 1}}}});
  }
  if (op == "vectors/upsert" && req.method == "POST") {
    if (auto r = injected("upsert")) return *r;
    // Among the data calls only upsert needs a ready index; stats, list and fetch answer before
    // that.
    if (!isReady(idx)) return errorReply(503, "Index " + indexName + " is not ready");
    if (!body.is_object() || !body.contains("vectors") || !body["vectors"].is_array()) {
      return errorReply(400, "vectors must be a list");
    }
    if (body["vectors"].size() > 1000) return errorReply(400, "at most 1000 vectors per upsert");
    std::string ns = body.value("namespace", "");
    // Everything is checked and gathered here first, so one bad vector refuses the whole request
    // and stores nothing.
    std::vector<std::pair<std::string, StoredVector>> parsed;
    auto now = std::chrono::steady_clock::now();
    for (const auto& v : body["vectors"]) {
      if (!v.is_object() || !v.contains("id") || !v["id"].is_string() || !v.contains("values") || !v["values"].is_array()) {
        return errorReply(400, "each vector needs id and values");
      }
      // The size must match the index exactly: with dimension 3, a vector of 2 or 4 values is
      // refused.
      if (static_cast<int>(v["values"].size()) != idx.dimension) {
        return errorReply(400, "Vector dimension " + std::to_string(v["values"].size()) + " does not match the dimension of the index " +
                                   std::to_string(idx.dimension));
      }
      StoredVector sv;
      sv.values.reserve(v["values"].size());
      for (const auto& x : v["values"]) {
        if (!x.is_number()) return errorReply(400, "values must be numbers");
        sv.values.push_back(x.get<float>());
      }
      // Null metadata is treated like none. The text stays empty, and fetch then sends no
      // "metadata" field.
      if (v.contains("metadata") && !v["metadata"].is_null()) {
        if (!v["metadata"].is_object()) return errorReply(400, "metadata must be an object");
        sv.metadata = v["metadata"].dump();
      }
      sv.upsertedAt = now;
      parsed.emplace_back(v["id"].get<std::string>(), std::move(sv));
    }
    auto& target = idx.namespaces[ns];
    // A vector already stored under the id is replaced whole, metadata included. If an id comes
    // twice in one request the later one stays, yet upsertedCount counts both.
    for (auto& [id, sv] : parsed) target[id] = std::move(sv);
    return jsonReply(200, {{"upsertedCount", parsed.size()}});
  }
  return errorReply(404, "Not found");
}

Reply PineconeServer::Impl::admin(const httplib::Request& req, const json& body) {
  // Both conditions are needed: a local caller and the API key. The version header that route()
  // asks for is not.
  bool loopback = req.remote_addr.rfind("127.", 0) == 0 || req.remote_addr == "::1";
  if (!loopback || req.get_header_value("Api-Key") != options.apiKey) return errorReply(403, "admin needs loopback and key");
  // Cuts off "/__admin" and keeps the slash, so "/__admin/journal" becomes "/journal".
  const std::string p = req.path.substr(8);
  if (req.method == "GET" && p == "/journal") return jsonReply(200, journal);
  if (req.method == "DELETE" && p == "/journal") {
    journal = json::array();
    return jsonReply(200, json::object());
  }
  // This holds for "/clear" as well, which needs a JSON object as its body even though it reads
  // nothing from it.
  if (req.method != "POST" || !body.is_object()) return errorReply(400, "admin switches are POSTs with a JSON object");
  if (p == "/fail") {
    // Without "nth" the rule answers every later call of that name until the switches are cleared.
    failRules.push_back({body.value("call", ""), body.value("status", 500), body.value("nth", 0), 0,
                         body.value("body", std::string("{\"error\":\"injected\"}"))});
  } else if (p == "/drop-from-fetch") {
    for (const auto& id : body.value("ids", json::array())) droppedIds.insert(id.get<std::string>());
  } else if (p == "/empty-first-page") {
    emptyFirstPage = body.value("on", true);
  } else if (p == "/stats-namespaces") {
    statsMode = body.value("mode", "normal");
  } else if (p == "/latency") {
    latency = body.value("ms", 0);
  } else if (p == "/list-lag") {
    listLag = body.value("ms", 0);
  } else if (p == "/clear") {
    // Resets what the admin endpoints can set. Holds and substitute fetch answers are set through
    // the class, and clearSwitches() resets those too.
    failRules.clear();
    droppedIds.clear();
    emptyFirstPage = false;
    statsMode = "normal";
    latency = 0;
    listLag = 0;
  } else {
    return errorReply(404, "Unknown admin endpoint");
  }
  return jsonReply(200, json::object());
}

Reply PineconeServer::Impl::route(const httplib::Request& req, const std::vector<std::pair<std::string, std::string>>& query,
                                  const json& body) {
  // The service refuses request lines longer than 8 KiB.
  if (req.target.size() > 8192) return errorReply(414, "URI Too Long");
  // The key is checked before the version and the path, so a request with a wrong key gets 401
  // whatever else is wrong with it.
  if (req.get_header_value("Api-Key") != options.apiKey) return errorReply(401, "Invalid API Key");
  if (req.get_header_value("X-Pinecone-API-Version") != "2024-10") {
    return errorReply(400, "X-Pinecone-API-Version must be 2024-10");
  }
  if (req.path.rfind("/data/", 0) == 0) {
    std::string rest = req.path.substr(6);
    // Only the first slash splits, so "/data/idx/vectors/list" gives the index "idx" and the
    // operation "vectors/list".
    auto slash = rest.find('/');
    if (slash == std::string::npos) return errorReply(404, "Not found");
    return dataPlane(percentDecode(rest.substr(0, slash)), rest.substr(slash + 1), req, query, body);
  }
  return controlPlane(req, body);
}

PineconeServer::PineconeServer(PineconeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // One request per connection: stop() then never waits for a client's idle
  // kept-alive connection to time out.
  impl_->http.set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Impl& s = *impl_;
    // Parsing reports failure by a discarded value instead of an exception. That becomes null, so
    // the routes treat a malformed body like a missing one and answer with their own errors.
    json body = req.body.empty() ? json(nullptr) : json::parse(req.body, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    Reply reply;
    int wait = 0;
    std::uint64_t hold = 0;  // the release this request waits for (0: none)
    {
      std::lock_guard<std::mutex> lock(s.mu);
      // Admin requests return from here, so they are not journaled, delayed or held, and a test
      // can still change switches while other requests wait.
      if (req.path.rfind("/__admin/", 0) == 0) {
        reply = s.admin(req, body);
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
        return;
      }
      auto query = orderedQuery(req.target);
      json entry = {{"method", req.method}, {"path", req.path}, {"query", json::array()}, {"body", nullptr}};
      for (const auto& [k, v] : query) entry["query"].push_back({k, v});
      // A body that is not valid JSON is recorded as its raw text.
      if (s.options.journalBodies && !req.body.empty()) entry["body"] = body.is_null() ? json(req.body) : body;
      // Recorded before routing, so requests refused for their key, version or path appear in the
      // journal too.
      s.journal.push_back(std::move(entry));
      wait = s.latency;
      const std::string& path = req.path;
      // Compares the end of the path without the query. An empty suffix matches every path.
      if (s.holdPassLeft >= 0 && path.size() >= s.holdSuffix.size() &&
          path.compare(path.size() - s.holdSuffix.size(), s.holdSuffix.size(), s.holdSuffix) == 0) {
        if (s.holdPassLeft > 0) {
          --s.holdPassLeft;
        } else {
          hold = s.holdRelease;
        }
      }
      // The work is done on arrival, before any wait: the vectors of a held upsert are already
      // stored while its client still waits for the answer.
      reply = s.route(req, query, body);
    }
    // The mutex is free during the sleep, so a slow answer does not block other requests or the
    // switches.
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    if (hold > 0) {
      std::unique_lock<std::mutex> lock(s.mu);
      ++s.heldNow;
      // The condition is tested before waiting, so a request whose release has already happened
      // goes straight on. stopping lets every held request finish at shutdown.
      s.holdCv.wait(lock, [&] { return s.stopping || s.releases >= hold; });
      --s.heldNow;
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  };
  impl_->http.Get(".*", handler);
  impl_->http.Post(".*", handler);
  impl_->http.Delete(".*", handler);
}

PineconeServer::~PineconeServer() { stop(); }

int PineconeServer::start(int port) {
  if (impl_->thread.joinable()) throw std::runtime_error("PineconeServer: already started");
  // Port 0 lets the system choose a free port; both ways give a value of 0 or less on failure.
  int bound = port == 0 ? impl_->http.bind_to_any_port("127.0.0.1")
                        : (impl_->http.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("PineconeServer: cannot bind 127.0.0.1:" + std::to_string(port));
  // Stored before the listening thread starts, because descriptions build their host address from
  // it.
  impl_->port = bound;
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void PineconeServer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set under the mutex so that a request about to wait cannot miss it. Held requests must be
    // woken before the join below, which would otherwise wait for handlers that never return.
    impl_->stopping = true;
  }
  impl_->holdCv.notify_all();
  impl_->http.stop();
  impl_->thread.join();
}

std::string PineconeServer::url() const { return impl_->baseUrl(); }

void PineconeServer::advertiseHostBase(const std::string& base) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Descriptions add "/data/" and the index name to this base. An empty base brings back the
  // server's own address.
  impl_->hostBase = base;
}
// Needs no lock, since the options do not change after construction.
const std::string& PineconeServer::apiKey() const { return impl_->options.apiKey; }

void PineconeServer::createIndex(const std::string& name, int dimension, const std::string& metric, bool ready,
                                 const json& spec) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  IndexState idx;
  idx.name = name;
  idx.dimension = dimension;
  idx.metric = metric;
  idx.spec = spec;
  idx.forcedReady = ready;
  idx.createdAt = std::chrono::steady_clock::now();
  // An index of the same name is replaced together with its vectors.
  impl_->indexes[name] = std::move(idx);
}

bool PineconeServer::hasIndex(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->indexes.count(name) > 0;
}

void PineconeServer::upsert(const std::string& index, const std::string& ns, const std::vector<StandinVector>& vectors) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // at() throws std::out_of_range for an unknown index, while a missing namespace is created.
  auto& target = impl_->indexes.at(index).namespaces[ns];
  for (const auto& v : vectors) {
    // The zero time stands in for the moment of storing, so these vectors count as older than
    // those sent over HTTP when the list lag is applied.
    target[v.id] = StoredVector{v.values, v.metadata ? v.metadata->dump() : "", std::chrono::steady_clock::time_point{}};
  }
}

std::vector<StandinVector> PineconeServer::vectors(const std::string& index, const std::string& ns) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<StandinVector> out;
  const auto& idx = impl_->indexes.at(index);
  auto it = idx.namespaces.find(ns);
  // An unknown namespace gives an empty list, but an unknown index throws.
  if (it == idx.namespaces.end()) return out;
  for (const auto& [id, v] : it->second) {
    out.push_back({id, v.values, v.metadata.empty() ? std::nullopt : std::optional<json>(json::parse(v.metadata))});
  }
  return out;
}

std::vector<std::string> PineconeServer::namespaces(const std::string& index) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [name, vectors] : impl_->indexes.at(index).namespaces)
    if (!vectors.empty()) out.push_back(name);
  return out;
}

void PineconeServer::dropHost(const std::string& index) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->indexes.at(index).hasHost = false;
}

void PineconeServer::failCall(const std::string& call, int status, int nth, const std::string& body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Rules are tried in the order they were added, and the count starts at 0, so earlier calls do
  // not count towards nth.
  impl_->failRules.push_back({call, status, nth, 0, body});
}

void PineconeServer::dropFromFetch(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Adds to the ids dropped before; only clearing the switches brings them back.
  impl_->droppedIds.insert(ids.begin(), ids.end());
}

void PineconeServer::answerFetchWith(const std::map<std::string, std::string>& answers) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Answers from earlier calls stay, except that an id given again takes the new one.
  for (const auto& [asked, given] : answers) impl_->fetchAnswers[asked] = given;
}

void PineconeServer::emptyFirstPageWithToken(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->emptyFirstPage = on;
}

void PineconeServer::statsNamespaces(const std::string& mode) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->statsMode = mode;
}

void PineconeServer::latencyMs(int ms) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->latency = ms;
}

void PineconeServer::listLagMs(int ms) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->listLag = ms;
}

void PineconeServer::holdAfter(const std::string& pathSuffix, int after) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->holdSuffix = pathSuffix;
  impl_->holdPassLeft = after;
  // Waits for the next release after this call. With releases at 3 the target is 4, so earlier
  // releases do not let the new hold through.
  impl_->holdRelease = impl_->releases + 1;
}

int PineconeServer::heldRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->heldNow;
}

void PineconeServer::releaseHeld() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Once the counter reaches the target, waiting requests go on and later matching ones no
    // longer wait, until holdAfter() is called again.
    ++impl_->releases;
  }
  impl_->holdCv.notify_all();
}

void PineconeServer::clearSwitches() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Disarms the hold for new requests only; those already waiting stay until releaseHeld() or
  // stop().
  impl_->holdPassLeft = -1;
  impl_->failRules.clear();
  impl_->droppedIds.clear();
  impl_->fetchAnswers.clear();
  impl_->emptyFirstPage = false;
  impl_->statsMode = "normal";
  impl_->latency = 0;
  impl_->listLag = 0;
}

json PineconeServer::journal() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Returns a copy made under the mutex, so the caller can read it while requests go on being
  // recorded.
  return impl_->journal;
}

void PineconeServer::clearJournal() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->journal = json::array();
}

}  // namespace corvane::standin
