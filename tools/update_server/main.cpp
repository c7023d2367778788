// corvane_update_server: serves a folder as the agent's download server
// until SIGINT or SIGTERM, so `corvane update check` and `update install`
// can be tried by hand. "/latest-version.json" is the folder's file of that
// name; every other regular file below the folder is a download at its
// relative path ("/files/corvane-1.28.0-linux.tar.gz"), with a
// Content-Length. The files are read once, at start. In the manifest,
// "{{base}}" stands for the server's own address ("http://127.0.0.1:<port>"),
// so download addresses can be written before a free port is known. The
// first line on standard output is "listening on 127.0.0.1:<port>".

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "standin_main/standin_main.h"
#include "update_server/update_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: corvane_update_server --root <folder> [--port <n>]\n"
    "  serves <folder>/latest-version.json and every file below <folder> on 127.0.0.1\n"
    "  (--port 0 or none: a free port, printed first); \"{{base}}\" in the manifest becomes\n"
    "  http://127.0.0.1:<port>. Point the agent at it with\n"
    "  corvane config set update_server_url http://127.0.0.1:<port>\n";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct FolderOptions {
  fs::path root;
};

// The UpdateServer loaded with the folder's files.
class FolderUpdateServer {
 public:
  explicit FolderUpdateServer(const FolderOptions& options) {
    for (const auto& entry : fs::recursive_directory_iterator(options.root)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), options.root).generic_string();
      if (rel == "latest-version.json") {
        manifest_ = readFile(entry.path());
      } else {
        server_.setDownload("/" + rel, corvane::standin::UpdateDownload{readFile(entry.path())});
      }
    }
  }
  int start(int port) {
    const int bound = server_.start(port);
    std::string text = manifest_;
    const std::string base = server_.baseUrl();
    for (auto at = text.find("{{base}}"); at != std::string::npos; at = text.find("{{base}}", at + base.size())) {
      text.replace(at, 8, base);
    }
    server_.setManifest(text);
    return bound;
  }
  void stop() { server_.stop(); }

 private:
  corvane::standin::UpdateServer server_;
  std::string manifest_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::standin;
  FolderOptions options;
  int port = 0;
  const bool parsed = parseStandinFlags(
      argc, argv,
      {{"--root", true, [&](const std::string& v) { options.root = v; }},
       {"--port", true,
        [&](const std::string& v) {
          std::size_t used = 0;
          port = std::stoi(v, &used);
          if (used != v.size() || port < 0 || port > 65535) throw std::invalid_argument("--port");
        }}},
      kUsage);
  if (!parsed) return 2;
  std::error_code ec;
  if (options.root.empty()) {
    std::cerr << "corvane_update_server: --root <folder> is missing\n" << kUsage;
    return 2;
  }
  if (!fs::is_directory(options.root, ec)) {
    std::cerr << "corvane_update_server: --root " << options.root.string() << " is not a folder\n";
    return 2;
  }
  if (!fs::is_regular_file(options.root / "latest-version.json", ec)) {
    std::cerr << "corvane_update_server: --root " << options.root.string()
              << " has no latest-version.json (the update manifest)\n";
    return 2;
  }
  return serveUntilStopped<FolderUpdateServer>("UpdateServer", options, port);
}
