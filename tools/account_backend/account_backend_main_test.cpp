// The stand-in as a separate process, the way demos and other test suites
// start it: port 0 prints the chosen port first, the admin switches answer
// only with the API key, and SIGTERM ends it.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

TEST(AccountBackendMain, PrintsThePortServesAndStopsOnSigterm) {
  const char* buildDir = std::getenv("CORVANE_BUILD_DIR");
  ASSERT_NE(buildDir, nullptr);
  std::string exe = std::string(buildDir) + "/bin/corvane_account_backend";
  auto db = std::filesystem::temp_directory_path() / ("standin-main-" + std::to_string(getpid()) + ".db");

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(exe.c_str(), exe.c_str(), "--port", "0", "--db", db.c_str(), "--api-key", "k", nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[128] = {0};
  ASSERT_NE(fgets(line, sizeof line, in), nullptr);
  std::string first(line);
  ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
  int port = std::stoi(first.substr(23));

  httplib::Client client("127.0.0.1", port);
  auto created = client.Post("/__admin/users", {{"apikey", "k"}}, R"({"email":"a@example.com","password":"secret1"})",
                             "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200);
  auto refused = client.Get("/__admin/requests", {{"apikey", "wrong"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto signIn = client.Post("/auth/v1/token?grant_type=password", {{"apikey", "k"}},
                            R"({"email":"a@example.com","password":"secret1"})", "application/json");
  ASSERT_TRUE(signIn);
  EXPECT_EQ(signIn->status, 200);
  auto noKey = client.Post("/auth/v1/token?grant_type=password", R"({})", "application/json");
  ASSERT_TRUE(noKey);
  EXPECT_EQ(noKey->status, 401);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(in);
  std::filesystem::remove(db);
  std::filesystem::remove(db.string() + "-wal");
  std::filesystem::remove(db.string() + "-shm");
}

}  // namespace
