// Times one synchronisation of N backup sets (2,000 unless given) against the
// account-backend stand-in on a loopback port: device A pushes every set,
// then device B pulls them all as mirrors, then A pulls its own rows back.
// Every folder points into a scratch folder that is removed at the end.
//
//   corvane_set_sync_bench [sets]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "account_backend/account_backend_server.h"
#include "api/backend_endpoint.h"
#include "api/backup_api_client.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"
#include "services/database/database_factory.h"
#include "services/sync/backup_set_sync_service.h"

using namespace corvane;

namespace {

// The steady clock never runs backwards, so a change of the system time during a run cannot
// distort a span. The result keeps fractions: 250 ms gives 0.25.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Runs the three synchronisations in a fixed order, because device B can pull only what A has
// pushed. One API client, with one session and device key, serves both devices; what tells them
// apart is the database, the PROGRAMDATA folder and the device id given to sync.
int main(int argc, char** argv) {
  // Text that does not start with a number gives 0, and the run then goes through its steps with
  // no sets.
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::random_device rd;
  auto scratch = std::filesystem::temp_directory_path() / ("corvane-sync-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(scratch);
  // The last argument overwrites values already set, so code in this process that reads these
  // variables stays inside the scratch folder.
  for (const char* var : {"HOME", "TMPDIR", "XDG_DATA_HOME", "CORVANE_HOST_ROOT"})
    ::setenv(var, (scratch / var).c_str(), 1);
  ::setenv("PROGRAMDATA", (scratch / "device-a").c_str(), 1);
  {
    standin::AccountBackendOptions options;
    options.dbPath = (scratch / "backend.db").string();
    options.apiKey = "bench-api-key";
    standin::AccountBackendServer server(options);
    // Port 0 lets the system pick a free port, so the URL for the endpoint is read from the server
    // only after this call.
    server.start(0);
    std::string userId = server.createUser("bench@example.com", "bench password 1");

    BackendEndpoint endpoint;
    endpoint.projectUrl = server.rootUrl();
    endpoint.apiKey = options.apiKey;
    endpoint.portalUrl = "https://portal.example.test";
    endpoint.timeout = std::chrono::seconds(30);
    auto transport = std::make_shared<CurlHttpTransport>();
    SupabaseAuth auth(endpoint, transport);
    AuthResult session = auth.signIn(std::nullopt, "bench@example.com", "bench password 1");
    BackupApiClientOptions o;
    o.transport = transport;
    auto api = BackupApiClient::forEndpoint(endpoint, o);
    api->setAuth(session.accessToken, session.refreshToken);
    Json reg = api->registerDevice("BENCH-A", "10.0.19045", "1.27.3");
    std::string deviceA = reg["data"]["device_id"];
    api->setDeviceKey(reg["data"]["device_key"].get<std::string>());

    installDesktopDatabaseFactory();
    LocalDb dbA;
    for (int i = 0; i < count; ++i) {
      Json cloud = {{"endpoint", "https://s3.example.test"}, {"bucket", "b"}, {"access_key", "AK"},
                    {"secret_key", "secret-" + std::to_string(i)}};
      // The index keeps the sets distinct: number 7 gets the id set-7, a path ending in 7 and the
      // secret secret-7. remoteDirty marks each as waiting to be pushed.
      dbA.saveBackupSet(BackupSet({.id = "set-" + std::to_string(i),
                                   .name = "Set " + std::to_string(i),
                                   .includePaths = {"C:\\Data\\" + std::to_string(i)},
                                   .destinations = {DestinationConfig(BackupDestination::s3Compatible, std::nullopt,
                                                                      cloud)},
                                   .remoteDirty = true,
                                   .bandwidthLimitKbps = 1000}));
    }
    BackupSetSyncService syncA(*api, dbA);
    auto t0 = std::chrono::steady_clock::now();
    auto pushed = syncA.sync(userId, deviceA);
    double pushSeconds = secondsSince(t0);

    ::setenv("PROGRAMDATA", (scratch / "device-b").c_str(), 1);
    // Created after PROGRAMDATA has moved to device-b, so its data stays apart from what dbA
    // opened under device-a.
    LocalDb dbB;
    BackupSetSyncService syncB(*api, dbB);
    t0 = std::chrono::steady_clock::now();
    // This id differs from deviceA, so the rows A pushed belong to another device here and arrive
    // as mirrors.
    auto pulled = syncB.sync(userId, std::string("0f0e0d0c-0b0a-4908-8706-050403020100"));
    double pullSeconds = secondsSince(t0);

    // The machine protector follows PROGRAMDATA: device A's secrets open under its own folder.
    ::setenv("PROGRAMDATA", (scratch / "device-a").c_str(), 1);
    t0 = std::chrono::steady_clock::now();
    auto back = syncA.sync(userId, deviceA);
    double backSeconds = secondsSince(t0);

    std::printf("sets: %d\n", count);
    std::printf("push of every set (device A):      %8.3f s  %s\n", pushSeconds, pushed.toString().c_str());
    std::printf("full pull as mirrors (device B):   %8.3f s  %s\n", pullSeconds, pulled.toString().c_str());
    std::printf("own rows pulled back (device A):   %8.3f s  %s\n", backSeconds, back.toString().c_str());
    server.stop();
    installDatabaseFactory(nullptr);
  }
  // The inner block has ended, so databases and server are destroyed before their files go. With
  // an error code the removal does not throw, and a leftover folder leaves the exit status at 0.
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}
