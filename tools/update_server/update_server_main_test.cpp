// corvane_update_server as a process of its own, as a person starts it: the
// port first on standard output, the folder's manifest with "{{base}}"
// replaced by the server's address, its files as downloads, and refusals of
// a folder it cannot serve.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "standin_main/standin_process_test_fixture.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  Scratch() : dir(fs::temp_directory_path() / ("cv-update-server-" + std::to_string(::getpid()))) {
    fs::create_directories(dir / "files");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

TEST(UpdateServerMain, ServesTheFoldersManifestAndFilesAtItsOwnAddress) {
  Scratch s;
  std::ofstream(s.dir / "latest-version.json") << R"({"version":"9.9.9","url":"{{base}}/files/a.tar.gz"})";
  std::ofstream(s.dir / "files" / "a.tar.gz", std::ios::binary) << std::string(20000, 'x');
  corvane::standin::StandinProcess server("corvane_update_server", {"--root", s.dir.string(), "--port", "0"});
  httplib::Client client("127.0.0.1", server.port());
  const auto manifest = client.Get("/latest-version.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->body, R"({"version":"9.9.9","url":"http://127.0.0.1:)" + std::to_string(server.port()) +
                                R"(/files/a.tar.gz"})");
  const auto file = client.Get("/files/a.tar.gz");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, std::string(20000, 'x'));
  EXPECT_EQ(file->get_header_value("Content-Length"), "20000");
  EXPECT_EQ(client.Get("/files/missing.tar.gz")->status, 404);
}

// Exit code and standard error of the executable run to its end.
std::pair<int, std::string> runToEnd(const std::vector<std::string>& args) {
  std::string cmd = std::string(std::getenv("CORVANE_BUILD_DIR")) + "/bin/corvane_update_server";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = p ? ::pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(UpdateServerMain, RefusesAFolderItCannotServeNamingTheArgument) {
  Scratch s;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "0"}, "--root <folder> is missing"},
      {{"--root", (s.dir / "nope").string()}, "is not a folder"},
      {{"--root", s.dir.string()}, "has no latest-version.json"},
      {{"--root", s.dir.string(), "--port", "-1"}, "usage:"},
  };
  for (const auto& [args, says] : cases) {
    const auto [code, out] = runToEnd(args);
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find(says), std::string::npos) << out;
  }
}

}  // namespace
