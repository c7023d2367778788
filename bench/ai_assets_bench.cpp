// AI-asset benchmark: a 200,000-vector Pinecone index (the stand-in, on
// loopback, in its own process) snapshotted to JSON Lines, the snapshot
// uploaded into the account's vault (the account-backend stand-in, in its
// own process) and restored into a new index. Prints vectors per second for
// the snapshot and the restore, MB/s for the vault upload, and this
// process's peak resident memory during each phase (reset between phases),
// which should stay flat whatever the index size.
//
//   corvane_ai_assets_bench [--vectors N] [--dimension D]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "ai_adapters/pinecone_adapter.h"
#include "api/backup_api_client.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"
#include "platform/process_memory.h"
#include "services/ai_assets/ai_asset_uploader.h"
#include "services/ai_assets/ai_connection_service.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// Forks two helper servers, reads each one's port from its first line of output, then drives both
// over HTTP through one shared transport. The three timed phases must run in order: the snapshot
// writes a local file, the upload sends that file, and the restore gets the same snapshot object,
// so the file is deleted only afterwards. Each phase lowers the kernel's memory peak before its
// work and reads it straight after, since the next phase resets it. An exception during the phases
// still reaches the code that stops the servers and removes the scratch folder.
struct Child {
  pid_t pid = -1;
  int port = 0;
};

// Starts a stand-in executable beside this one and reads "listening on 127.0.0.1:<port>".
Child startStandin(const fs::path& exe, std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    // The pointers gathered below point into these strings, so the path must be inserted before
    // they are taken.
    args.insert(args.begin(), exe.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. Ending here closes the child's end of the pipe, so the parent's
    // read sees end of file; _exit also skips exit handlers and buffered output copied from the
    // parent.
    _exit(127);
  }
  // While the parent kept its own write end open, a child that died before printing would leave
  // fgets blocked forever instead of at end of file.
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[128] = {0};
  if (!fgets(line, sizeof line, in)) throw std::runtime_error("stand-in did not start: " + exe.string());
  fclose(in);
  c.port = std::stoi(std::string(line).substr(23));
  return c;
}

void stop(const Child& c) {
  // The default pid, and the one left by a failed fork, is -1, which kill would take as every
  // process this user may signal.
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  int status = 0;
  // Waits for the exit as well as reaping it, so the process is gone before its files are deleted.
  waitpid(c.pid, &status, 0);
}

// Writing "5" sets the kernel's peak back to the current resident size; without it a later phase
// would report an earlier, higher peak.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// "VmHWM:" (the peak since the last reset) or "VmRSS:" (now), in MiB.
double statusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    // The field name must include its colon, as tokens are split at whitespace. "VmHWM: 20480 kB"
    // gives 20480 / 1024 = 20 MiB; a field that is not found gives 0.
    if (key == field) {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
  }
  return 0;
}

struct Phase {
  double startMiB = 0;
  std::chrono::steady_clock::time_point t0;
  // The clock starts last, so the /proc accesses are not counted in the phase's time.
  void begin() {
    resetPeak();
    startMiB = statusMiB("VmRSS:");
    t0 = std::chrono::steady_clock::now();
  }
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Returns the response whatever its status; checking it is left to the caller.
HttpResponse post(HttpTransport& t, const std::string& url, const std::string& body, const HttpHeaders& headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  r.body = toBytes(body);
  return t.send(r);
}

}  // namespace

int main(int argc, char** argv) {
  configureProcessAllocator();
  int vectors = 200000, dimension = 64;
  // Reads name and value pairs: an unknown name is skipped with its value, and a last name without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--vectors") vectors = std::stoi(argv[i + 1]);
    else if (a == "--dimension") dimension = std::stoi(argv[i + 1]);
  }
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/corvane-ai-bench-XXXXXX";
  const fs::path scratch = mkdtemp(tmpl);
  setenv("TMPDIR", scratch.c_str(), 1);
  setenv("PROGRAMDATA", (scratch / "pd").c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch / "xdg").c_str(), 1);

  Child pinecone = startStandin(bin / "corvane_pinecone_standin", {"--api-key", "bench-key", "--port", "0"});
  Child backend = startStandin(bin / "corvane_account_backend",
                               {"--api-key", "anon", "--port", "0", "--db", (scratch / "backend.db").string()});
  int rc = 0;
  try {
    auto transport = std::make_shared<CurlHttpTransport>();
    const std::string pc = "http://127.0.0.1:" + std::to_string(pinecone.port);
    const HttpHeaders pcHeaders = {{"Api-Key", "bench-key"}, {"X-Pinecone-API-Version", "2024-10"},
                                   {"Content-Type", "application/json"}};

    // Seed the index, 1,000 vectors per upsert.
    post(*transport, pc + "/indexes", "{\"name\":\"bench\",\"dimension\":" + std::to_string(dimension) + ",\"metric\":\"cosine\"}",
         pcHeaders);
    // The fixed seed gives the same vectors on each run, which keeps figures comparable.
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int start = 0; start < vectors; start += 1000) {
      nlohmann::json batch = nlohmann::json::array();
      // The bound cuts the last batch short: 2,500 vectors go out as 1,000, 1,000 and 500.
      for (int i = start; i < std::min(vectors, start + 1000); ++i) {
        std::vector<float> v(static_cast<std::size_t>(dimension));
        for (auto& x : v) x = value(rng);
        // Ten neighbours share a "doc" value: vec-0 to vec-9 have 0, vec-10 has 1.
        batch.push_back({{"id", "vec-" + std::to_string(i)}, {"values", v}, {"metadata", {{"doc", i / 10}}}});
      }
      auto r = post(*transport, pc + "/data/bench/vectors/upsert", nlohmann::json{{"vectors", batch}}.dump(), pcHeaders);
      if (r.status != 200) throw std::runtime_error("seeding failed: " + std::to_string(r.status));
    }

    PineconeAdapterOptions options;
    options.controlPlaneUrl = pc;
    options.transport = transport;
    options.readyPollInterval = std::chrono::milliseconds(50);
    PineconeAdapter adapter(options);
    VectorDbConnection connection{"bench-key"};
    VectorDbIndex index;
    for (auto& i : adapter.listIndexes(connection))
      if (i.name == "bench") index = i;

    Phase snap;
    snap.begin();
    VectorDbSnapshot snapshot = adapter.snapshotIndex(connection, index);
    const double snapSeconds = secondsSince(snap.t0);
    const double snapPeak = statusMiB("VmHWM:");

    // The account: a user, a session and a registered device.
    BackendEndpoint endpoint;
    endpoint.projectUrl = "http://127.0.0.1:" + std::to_string(backend.port);
    endpoint.apiKey = "anon";
    post(*transport, endpoint.projectUrl + "/__admin/users", R"({"email":"b@example.com","password":"bench-pass"})",
         {{"apikey", "anon"}, {"Content-Type", "application/json"}});
    // Each step feeds the next: the sign-in yields the tokens, and the registration's reply holds
    // the device key, which the client takes as text and the uploader as parsed bytes.
    SupabaseAuth auth(endpoint, transport);
    AuthResult session = auth.signIn(std::nullopt, "b@example.com", "bench-pass");
    BackupApiClientOptions apiOptions;
    apiOptions.transport = transport;
    auto api = BackupApiClient::forEndpoint(endpoint, apiOptions);
    api->setAuth(session.accessToken, session.refreshToken);
    Json reg = api->registerDevice("bench", "10", "1.27.3");
    api->setDeviceKey(reg["data"]["device_key"].get<std::string>());
    const Bytes key = *parseDeviceKey(reg["data"]["device_key"].get<std::string>());

    Phase upload;
    upload.begin();
    auto uploader = AiAssetUploader::withKey(*api, reg["data"]["device_id"], key, transport);
    AiAssetUploadResult up = uploader->uploadFile(snapshot.localPath, nullptr, "ai/vector_db/pinecone/bench/v.jsonl");
    const double upSeconds = secondsSince(upload.t0);
    const double upPeak = statusMiB("VmHWM:");

    Phase restore;
    restore.begin();
    adapter.restoreSnapshot(connection, snapshot, "bench-copy");
    const double restoreSeconds = secondsSince(restore.t0);
    const double restorePeak = statusMiB("VmHWM:");
    removePrivateTempFolder(fs::path(snapshot.localPath).parent_path().string());

    // Decimal megabytes, taken from the upload's result, while the memory figures are in units of
    // 1,024 × 1,024 bytes.
    const double mb = static_cast<double>(up.sizeBytes) / 1e6;
    std::printf("index: %d vectors of dimension %d; snapshot file %.1f MB, %lld chunks\n", vectors, dimension, mb,
                static_cast<long long>(up.chunkCount));
    std::printf("snapshot: %8.0f vectors/s  (%.2f s, peak RSS %.1f MiB, +%.1f MiB over its start)\n", vectors / snapSeconds,
                snapSeconds, snapPeak, snapPeak - snap.startMiB);
    std::printf("upload:   %8.1f MB/s       (%.2f s, peak RSS %.1f MiB, +%.1f MiB over its start)\n", mb / upSeconds,
                upSeconds, upPeak, upPeak - upload.startMiB);
    std::printf("restore:  %8.0f vectors/s  (%.2f s, peak RSS %.1f MiB, +%.1f MiB over its start)\n",
                vectors / restoreSeconds, restoreSeconds, restorePeak, restorePeak - restore.startMiB);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ai_assets_bench: %s\n", e.what());
    rc = 1;
  }
  stop(pinecone);
  stop(backend);
  // With an error code a failed removal does not throw, so the exit code still tells how the
  // benchmark went.
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return rc;
}
