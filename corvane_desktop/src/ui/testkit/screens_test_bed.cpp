/*
 * Prepares real backups and restores for tests of the screens and checks their outcome. SetUp()
 * points the environment at the test peers and a scratch record before the notification service is
 * built, and TearDown() restores the old values. The destination helpers build configurations that
 * fileSet() puts into a set; backUp() runs that set through the state, and restoreDiffers() reads
 * it back and compares it with the source.
 */
#include "ui/testkit/screens_test_bed.h"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "services/jobs/job_backends.h"
#include "services/jobs/runner_factory.h"
#include "services/restore/real_restore_runner.h"

namespace corvane::ui::testing {

namespace fs = std::filesystem;

// An HTTP server on loopback that answers each GET, PUT, DELETE and POST with 503 after a delay.
// It listens on a thread of its own from construction until destruction.
class SlowHttpPeer {
 public:
  explicit SlowHttpPeer(std::chrono::milliseconds delay) {
    // Each sleeping answer holds a pool thread, so up to four requests can wait side by side; a
    // fifth queues behind them.
    server_.new_task_queue = [] { return new httplib::ThreadPool(4); };
    auto slow = [delay](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      res.status = 503;
      res.set_content("slow peer", "text/plain");
    };
    server_.Get(".*", slow);
    server_.Put(".*", slow);
    server_.Delete(".*", slow);
    server_.Post(".*", slow);
    // Bound before the thread starts, so the port the system chose is known to url() without any
    // locking.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to ten seconds for the server to run, so the address can be used as soon as the
    // constructor returns.
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SlowHttpPeer() {
    server_.stop();
    // stop() makes the listening call return, which lets the join end; destroying a thread that is
    // still joinable would terminate the process.
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Constructor and destructor are defined here because the header only declares SlowHttpPeer, and
// destroying the vector of unique_ptr needs the complete type.
ScreensTest::ScreensTest() = default;
ScreensTest::~ScreensTest() = default;

void ScreensTest::SetUp() {
  // The shared peers live as long as the process, in the temporary folder
  // it started with, and start only when a test first uses them (the S3
  // peer, which plays the built-in cloud, through an address that starts it
  // on its first connection; the Azure peer when a test asks for it).
  UiTest::SetUp();
  runners_ = defaultRunnerFactory();
  const std::map<std::string, std::string> env = {
      {"CORVANE_NOTIFICATIONS_FILE", (scratch_ / "notifications.jsonl").string()},
      {"CORVANE_CLOUD_ENDPOINT", testpeers::LazyS3Front::instance().baseUrl()},
      {"CORVANE_CLOUD_BUCKET", testpeers::kS3Bucket},
      {"CORVANE_CLOUD_REGION", "us-east-1"},
      {"CORVANE_CLOUD_ACCESS_KEY", testpeers::kS3AccessKey},
      {"CORVANE_CLOUD_SECRET_KEY", testpeers::kS3SecretKey},
  };
  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name.c_str());
    // nullopt marks a variable that was not set at all, so TearDown() can unset it again rather
    // than leave it empty.
    savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Must follow the loop above, because the sink is chosen from the variables just set.
  notifications_ = std::make_shared<NotificationsService>(sinkFromEnvironment());
  // Chosen once per test, so every s3Destination() of a test shares one prefix, apart from those
  // of other tests on the shared peer.
  s3Prefix_ = testpeers::uniqueName("screens");
  useWorkerThreads();
}

void ScreensTest::TearDown() {
  // The base is torn down first, while the slow peers still answer and the variables still hold
  // the test's values.
  UiTest::TearDown();
  slowPeers_.clear();
  for (const auto& [name, value] : savedEnv_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

std::string ScreensTest::setPrefix(const std::string& setId) const { return "users/" + userId_ + "/sets/" + setId + "/"; }

DestinationConfig ScreensTest::localDestination(const std::string& name) {
  const fs::path folder = scratch_ / ("dest-" + name);
  fs::create_directories(folder);
  return DestinationConfig(BackupDestination::localPc, folder.string());
}

DestinationConfig ScreensTest::s3Destination(const std::string& endpoint) {
  // Without an endpoint the shared peer is used; a test passes one to aim at ownS3Peer() or
  // silentPeer() instead.
  const Json settings = {{"endpoint", endpoint.empty() ? testpeers::s3Peer().baseUrl() : endpoint},
                         {"bucket", testpeers::kS3Bucket},
                         {"access_key", testpeers::kS3AccessKey},
                         {"secret_key", testpeers::kS3SecretKey},
                         {"region", "us-east-1"},
                         {"prefix", s3Prefix_}};
  return DestinationConfig(BackupDestination::s3Compatible, std::nullopt, settings);
}

DestinationConfig ScreensTest::azureDestination() {
  // Container names: lower-case letters, digits and hyphens.
  std::string container = testpeers::uniqueName("screens");
  const int status = testpeers::createAzureContainer(container);
  // 201 means created and 409 that the container already exists; both leave one to store into.
  EXPECT_TRUE(status == 201 || status == 409) << "creating container " << container << ": " << status;
  const Json settings = {{"account", testpeers::kAzureAccount},
                         {"container", container},
                         {"access_key", testpeers::kAzureKey},
                         {kAzureBlobEndpointKey, testpeers::azureBase()}};
  return DestinationConfig(BackupDestination::azureBlob, std::nullopt, settings);
}

std::vector<std::string> ScreensTest::objectsUnder(const DestinationConfig& destination,
                                                   const std::string& prefix) const {
  std::vector<std::string> keys = buildDestinationBackend(destination)->list(prefix);
  std::sort(keys.begin(), keys.end());
  return keys;
}

fs::path ScreensTest::writeSource(const std::string& name, const std::map<std::string, std::string>& files) {
  const fs::path root = scratch_ / name;
  for (const auto& [relative, content] : files) {
    fs::create_directories((root / relative).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a backup can read it.
    std::ofstream(root / relative, std::ios::binary) << content;
  }
  return root;
}

BackupSet ScreensTest::fileSet(const std::string& id, const std::string& name, const fs::path& source,
                               std::vector<DestinationConfig> destinations) {
  BackupSetFields fields;
  fields.id = id;
  fields.name = name;
  fields.scheduleType = "manual";
  fields.includePaths = {source.string()};
  fields.destinations = std::move(destinations);
  return BackupSet(fields);
}

// Works in two waits: first for the callback that tells whether the run was refused, then up to 60
// seconds until no run is left. A refusal, a timeout or any last status other than "completed"
// gives false.
bool ScreensTest::backUp(const BackupSet& set) {
  appState().addBackupSet(set);
  pump();
  std::exception_ptr refused;
  bool started = false;
  appState().runBackup(*db_.getBackupSet(set.id()), [&](std::exception_ptr e) {
    refused = e;
    started = true;
  });
  if (!pumpUntil([&] { return started; })) return false;
  if (refused) return false;
  if (!pumpUntil([&] { return appState().runningCount() == 0; }, std::chrono::seconds(60))) return false;
  // Read again from the database, because the caller's set was built before the run and does not
  // carry its status.
  const auto stored = db_.getBackupSet(set.id());
  return stored && stored->lastRunStatus() == std::optional<std::string>("completed");
}

std::string ScreensTest::restoreDiffers(const BackupSet& set, std::size_t index, const fs::path& source) {
  RealRestoreRunner::Options options;
  // The jobs' builder: it honours the Azure peer's address in the settings.
  options.backendFactory = [](const DestinationConfig& d) { return buildDestinationBackend(d); };
  RealRestoreRunner runner(userId_, {set}, options);
  std::vector<ManifestInfo> points;
  // The runner lists restore points of all the set's destinations; keeping one index makes the
  // check prove that this very destination holds the data.
  for (const ManifestInfo& m : runner.listManifests())
    if (m.destinationIndex == index) points.push_back(m);
  if (points.empty()) return "no restore point on destination " + std::to_string(index);
  // Relies on listManifests() giving the newest point first.
  const ManifestInfo& newest = points.front();
  const fs::path out = scratch_ / testpeers::uniqueName("restored");
  const auto selection = RealRestoreRunner::buildTree(newest).allFiles();
  const FileRestoreResult result = runner.restore(out.string(), newest, nullptr, selection, std::nullopt, index);
  if (!result.success) return "restore failed: " + (result.errors.empty() ? std::string() : result.errors.front());
  // The restored files listed once: walking the output again for each source
  // file made a tree of thousands of files cost minutes on a loaded machine.
  std::vector<std::string> restoredFiles;
  for (const auto& candidate : fs::recursive_directory_iterator(out))
    if (candidate.is_regular_file()) restoredFiles.push_back(candidate.path().generic_string());
  std::size_t compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), source);
    // Matched by the end of the path, since the restore may put folders of its own above the
    // files. For sub/a.txt the suffix is "/sub/a.txt"; the leading slash keeps "/a.txt" from
    // matching "ba.txt".
    const std::string suffix = "/" + relative.generic_string();
    fs::path restored;
    for (const std::string& candidate : restoredFiles)
      if (candidate.ends_with(suffix)) restored = candidate;
    if (restored.empty()) return "missing " + relative.string();
    std::ifstream a(entry.path(), std::ios::binary), b(restored, std::ios::binary);
    const std::string x((std::istreambuf_iterator<char>(a)), {}), y((std::istreambuf_iterator<char>(b)), {});
    if (x != y) return "differs " + relative.string();
    ++compared;
  }
  // A source without regular files is reported instead of passing as equal.
  return compared ? "" : "nothing compared";
}

std::vector<RecordedNotification> ScreensTest::notificationsShown() const {
  return FileNotificationSink::read((scratch_ / "notifications.jsonl").string());
}

std::unique_ptr<testpeers::PeerProcess> ScreensTest::ownS3Peer() {
  // Data goes to a folder apart from the shared peer's, so stopping this one leaves other tests'
  // objects alone.
  const fs::path dir = testpeers::scratchFolder("s3peer-own");
  return std::make_unique<testpeers::PeerProcess>(
      "s3rver",
      std::vector<std::string>{"node", "--openssl-legacy-provider", (testpeers::peersDir() / "s3-peer.js").string(),
                               "--directory", (dir / "data").string(), "--bucket", testpeers::kS3Bucket,
                               "--access-key", testpeers::kS3AccessKey, "--secret-key", testpeers::kS3SecretKey},
      R"(listening (\d+))", dir);
}

std::string ScreensTest::silentPeer(std::chrono::milliseconds delay) {
  // The bed owns the peer until TearDown(), so the returned address stays valid for the whole
  // test.
  slowPeers_.push_back(std::make_unique<SlowHttpPeer>(delay));
  return slowPeers_.back()->url();
}

}  // namespace corvane::ui::testing
