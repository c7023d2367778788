// Reply-reading benchmark: replies that are small on the wire but hold very
// many values, read the way the program reads them.
//
//   - the account's "reports" reply holding N empty report objects (default
//     a million, about 3 MB), fetched by BackupApiClient::listReports from a
//     loopback server, so the time covers the request, the transport's cap
//     and the bounded JSON reading every account reply goes through;
//   - a Pinecone vectors/list page of 80,000 records and one object of a
//     million keys, read by parseBoundedJson as the vector-store adapter
//     reads its replies (both value types: the adapter's and the account's).
//
// Prints seconds and MB/s per case. Reading is linear in the reply's size:
// a million empty objects take well under a second on a quiet machine.
//
//   corvane_reply_parse_bench [--objects N] [--records N] [--keys N]

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <httplib.h>

#include "api/backup_api_client.h"
#include "bench_flags.h"
#include "common/bounded_json.h"

using namespace corvane;

namespace {

struct Settings {
  long objects = 1'000'000;
  long records = 80'000;
  long keys = 1'000'000;
};

std::string emptyObjects(long n) {
  std::string text = "{\"data\":{\"reports\":[";
  text.reserve(text.size() + static_cast<std::size_t>(n) * 3 + 8);
  for (long i = 0; i < n; ++i) text += i ? ",{}" : "{}";
  return text + "]}}";
}

std::string listPage(long n) {
  std::string text = "{\"vectors\":[";
  for (long i = 0; i < n; ++i) text += (i ? ",{\"id\":\"id-" : "{\"id\":\"id-") + std::to_string(i) + "\"}";
  return text + "],\"namespace\":\"\",\"usage\":{\"readUnits\":1}}";
}

std::string manyKeys(long n) {
  std::string text = "{";
  for (long i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

template <class F>
void timed(const char* name, std::size_t bytes, F&& work) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t values = work();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-44s %9zu values  %8.3f s  %8.1f MB/s\n", name, values, seconds,
              seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  bench::parseBenchFlags(argc, argv,
                         {{"--objects", [&](const std::string& v) { s.objects = std::stol(v); }},
                          {"--records", [&](const std::string& v) { s.records = std::stol(v); }},
                          {"--keys", [&](const std::string& v) { s.keys = std::stol(v); }}});

  const std::string reports = emptyObjects(s.objects);
  httplib::Server server;
  server.Get("/functions/v1/reports", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(reports, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  BackupApiClientOptions options;
  options.baseUrl = "http://127.0.0.1:" + std::to_string(port) + "/functions/v1";
  options.timeout = std::chrono::minutes(30);
  BackupApiClient api(options);
  api.setAuth("bench-token", std::nullopt);
  timed("account reports list, empty objects", reports.size(), [&] { return api.listReports(20).size(); });
  server.stop();
  serving.join();

  const std::string page = listPage(s.records);
  timed("vectors/list page (adapter's json)", page.size(),
        [&] { return parseBoundedJson<nlohmann::json>(page)["vectors"].size(); });
  timed("vectors/list page (ordered_json)", page.size(),
        [&] { return parseBoundedJson<nlohmann::ordered_json>(page)["vectors"].size(); });
  const std::string keys = manyKeys(s.keys);
  const JsonBounds roomy{.maxDepth = 100, .maxBytes = 1ull << 30};
  timed("one object of many keys (json)", keys.size(), [&] { return parseBoundedJson<nlohmann::json>(keys, roomy).size(); });
  timed("one object of many keys (ordered_json)", keys.size(),
        [&] { return parseBoundedJson<nlohmann::ordered_json>(keys, roomy).size(); });
  return 0;
}
