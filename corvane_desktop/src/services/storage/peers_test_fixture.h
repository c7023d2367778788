#pragma once
// Test support (header only, used by the *_test.cpp files): starts the local
// S3 and Azure Blob peers from tools/peers on free 127.0.0.1 ports, each in a
// scratch folder and its own process group, waits until it listens, and
// stops the group when the process ends. A missing npm install fails the
// test with a clear message instead of skipping it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "services/storage/azure_blob_uploader.h"
#include "services/storage/http_date.h"
#include "services/storage/s3_uploader.h"
#include "services/storage/shared_key_signer.h"

#ifndef CORVANE_PEERS_DIR
#error "CORVANE_PEERS_DIR must name tools/peers"
#endif

namespace corvane::testpeers {

inline const std::string kS3Bucket = "test-bucket";
inline const std::string kS3AccessKey = "CORVANETESTACCESSKEY";
inline const std::string kS3SecretKey = "corvane/test/secret/key/0123456789abcdef";
// The emulator's published development account and key.
inline const std::string kAzureAccount = "devstoreaccount1";
inline const std::string kAzureKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// The destination options of `corvane sets create` for the S3 peer reached
// at `url` (the peer itself or a proxy before it), keys under `prefix`.
inline std::vector<std::string> s3DestinationOptions(const std::string& url, const std::string& prefix) {
  return {"--dest", "s3-compat", "--s3-endpoint", url, "--s3-bucket", kS3Bucket, "--s3-access-key", kS3AccessKey,
          "--s3-secret-key", kS3SecretKey, "--s3-prefix", prefix};
}
// The same for Azurite reached at `url`, in `container`.
inline std::vector<std::string> azureDestinationOptions(const std::string& url, const std::string& container) {
  return {"--dest", "azure-blob", "--azure-account", kAzureAccount, "--azure-container", container,
          "--azure-key", kAzureKey, "--azure-endpoint", url + "/" + kAzureAccount};
}

// The temporary folder the test process started with, read before main:
// the shared peers outlive every test, so their folders and their own
// temporary files stay there, never inside the scratch folder a fixture
// points TMPDIR at for one test.
inline const std::filesystem::path kStartTempFolder = [] {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}();

inline std::filesystem::path scratchFolder(const std::string& tag,
                                           const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
  static std::mt19937_64 rng{std::random_device{}()};
  auto dir = parent / ("corvane-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000));
  std::filesystem::create_directories(dir);
  return dir;
}

// One peer process. The constructor returns once the peer printed the line
// matching `ready` (whose first group is the port) or throws with the
// peer's log.
class PeerProcess {
 public:
  PeerProcess(const std::string& label, std::vector<std::string> args, const std::string& ready,
              const std::filesystem::path& scratch)
      : label_(label), scratch_(scratch) {
    const std::string logPath = (scratch_ / "peer.log").string();
    // The peer's environment is the process's, with the temporary folder it
    // started with (a peer may start during a test whose scratch folder
    // TMPDIR names, and outlive it). Built before fork: the child only execs.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).starts_with("TMPDIR=")) continue;
      environment.emplace_back(*entry);
    }
    environment.push_back("TMPDIR=" + kStartTempFolder.string());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The peer dies with the test process, even when that one crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(out[1], STDOUT_FILENO);
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) ::dup2(log, STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    readFd_ = out[0];
    const std::regex pattern(ready);
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (port_ == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{readFd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) fail("did not start in time", seen);
      char buf[4096];
      ssize_t n = ::read(readFd_, buf, sizeof buf);
      if (n <= 0) fail("exited before it listened", seen);
      seen.append(buf, static_cast<std::size_t>(n));
      std::smatch m;
      if (std::regex_search(seen, m, pattern)) port_ = std::stoi(m[1].str());
    }
    // Keep reading so a chatty peer never blocks on a full pipe.
    drain_ = std::thread([fd = readFd_] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }

  ~PeerProcess() {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    if (drain_.joinable()) drain_.join();
    ::close(readFd_);
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  [[noreturn]] void fail(const std::string& why, const std::string& output) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::ifstream log(scratch_ / "peer.log");
    std::stringstream text;
    text << log.rdbuf();
    throw std::runtime_error("test peer " + label_ + " " + why + "\nstdout:\n" + output + "\nlog:\n" + text.str());
  }

  std::string label_;
  std::filesystem::path scratch_;
  pid_t pid_ = -1;
  int readFd_ = -1;
  int port_ = 0;
  std::thread drain_;
};

inline std::filesystem::path peersDir() { return CORVANE_PEERS_DIR; }

inline void requireInstalled(const std::filesystem::path& entry) {
  if (!std::filesystem::exists(entry)) {
    throw std::runtime_error("The npm test peers are not installed (" + entry.string() +
                             " is missing). Run scripts/install-deps.sh, or `npm install` in " +
                             peersDir().string() + ".");
  }
}

// The S3 peer verifies Signature V4 and accepts only kS3AccessKey/kS3SecretKey.
inline PeerProcess& s3Peer() {
  static std::unique_ptr<PeerProcess> peer;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!peer) {
    requireInstalled(peersDir() / "node_modules/@20minutes/s3rver/package.json");
    auto scratch = scratchFolder("s3peer", kStartTempFolder);
    peer = std::make_unique<PeerProcess>(
        "s3rver",
        std::vector<std::string>{"node", "--openssl-legacy-provider", (peersDir() / "s3-peer.js").string(), "--directory", (scratch / "data").string(),
                                 "--bucket", kS3Bucket, "--access-key", kS3AccessKey, "--secret-key", kS3SecretKey},
        R"(listening (\d+))", scratch);
  }
  return *peer;
}

// An address for the S3 peer that costs nothing until it is used: a
// listener in this process that starts the shared S3 peer on its first
// connection and relays every connection to it byte for byte (the Host
// header the client signed stays as sent). For test beds that must name the
// built-in cloud's address up front (CORVANE_CLOUD_ENDPOINT, which child
// processes read too) although most of their tests never reach it: the
// peer's start costs about a second of processor time per test process.
class LazyS3Front {
 public:
  static LazyS3Front& instance() {
    // Never destroyed: its threads may still relay while the process exits.
    static LazyS3Front* front = new LazyS3Front();
    return *front;
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  LazyS3Front() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("lazy S3 front: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("lazy S3 front: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        // The peer starts on this thread, which lives as long as the
        // process: a peer dies with the thread that started it.
        int port = 0;
        try {
          port = s3Peer().port();
        } catch (const std::exception&) {
          ::close(client);  // the client sees a closed connection
          continue;
        }
        std::thread([client, port] { relay(client, port); }).detach();
      }
    }).detach();
  }

  static void relay(int client, int port) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      return;
    }
    // Both directions until each side has ended its sending.
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    bool open[2] = {true, true};
    char buf[65536];
    while (open[0] || open[1]) {
      for (int i = 0; i < 2; ++i) fds[i].events = open[i] ? POLLIN : 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool failed = false;
      for (int i = 0; i < 2 && !failed; ++i) {
        if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open[i] = false;
          ::shutdown(fds[1 - i].fd, SHUT_WR);
          continue;
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(fds[1 - i].fd, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            failed = true;
            break;
          }
          sent += w;
        }
      }
      if (failed) break;
    }
    ::close(client);
    ::close(upstream);
  }

  int listener_ = -1;
  int port_ = 0;
};

// Azurite's Blob service with one container made for the tests.
inline PeerProcess& azurePeer() {
  static std::unique_ptr<PeerProcess> peer;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!peer) {
    auto entry = peersDir() / "node_modules/azurite/dist/src/blob/main.js";
    requireInstalled(entry);
    auto scratch = scratchFolder("azurite", kStartTempFolder);
    peer = std::make_unique<PeerProcess>(
        "azurite",
        std::vector<std::string>{"node", entry.string(), "--blobHost", "127.0.0.1", "--blobPort", "0", "--location",
                                 (scratch / "data").string(), "--skipApiVersionCheck", "--loose", "--silent",
                                 "--disableTelemetry", "--disableProductStyleUrl"},
        R"(listens on http://127\.0\.0\.1:(\d+))", scratch);
  }
  return *peer;
}

inline std::string azureBase() { return azurePeer().baseUrl() + "/" + kAzureAccount; }

// Creates a container on the Azure peer (201, or 409 when it exists).
inline int createAzureContainer(const std::string& container) {
  const std::string base = azureBase();
  SharedKeyInput input;
  input.method = "PUT";
  input.account = kAzureAccount;
  input.path = "/" + kAzureAccount + "/" + container;
  input.query = {{"restype", "container"}};
  input.headers = {{"x-ms-date", rfc1123Date(std::chrono::system_clock::now())},
                   {"x-ms-version", AzureBlobUploader::kServiceVersion},
                   {"content-length", "0"}};
  auto key = tryBase64Decode(kAzureKey);
  SharedKeyResult signature = signSharedKey(input, *key);
  HttpRequest request;
  request.method = "PUT";
  request.url = base + "/" + container + "?restype=container";
  request.headers = {{"x-ms-date", input.headers[0].second},
                     {"x-ms-version", input.headers[1].second},
                     {"Authorization", signature.authorization}};
  return defaultHttpTransport()->send(request).status;
}

inline S3Settings s3Settings(const std::string& secret = kS3SecretKey) {
  return S3Settings{kS3AccessKey, secret, s3Peer().baseUrl(), "us-east-1", kS3Bucket};
}

inline AzureBlobSettings azureSettings(const std::string& container, std::optional<std::string> prefix = std::nullopt,
                                       const std::string& key = kAzureKey) {
  return AzureBlobSettings{kAzureAccount, container, key, std::move(prefix), azureBase()};
}

// A name no other test in this process (or a concurrent one) uses.
inline std::string uniqueName(const std::string& stem) {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
}

}  // namespace corvane::testpeers
