// The Pinecone stand-in as a process of its own, as end-to-end tests and
// demos start it: the port comes first on standard output, the header
// checks, the switches over HTTP (loopback and key only) and SIGTERM.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

TEST(PineconeStandinMain, ServesChecksHeadersTakesSwitchesAndStopsOnSigterm) {
  const char* buildDir = std::getenv("CORVANE_BUILD_DIR");
  ASSERT_NE(buildDir, nullptr);
  std::string exe = std::string(buildDir) + "/bin/corvane_pinecone_standin";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(exe.c_str(), exe.c_str(), "--port", "0", "--api-key", "k", "--ready-after-describes", "2", nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[128] = {0};
  ASSERT_NE(fgets(line, sizeof line, in), nullptr);
  std::string first(line);
  ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
  httplib::Client client("127.0.0.1", std::stoi(first.substr(23)));
  const httplib::Headers h = {{"Api-Key", "k"}, {"X-Pinecone-API-Version", "2024-10"}};

  EXPECT_EQ(client.Get("/indexes", {{"Api-Key", "wrong"}, {"X-Pinecone-API-Version", "2024-10"}})->status, 401);
  EXPECT_EQ(client.Get("/indexes", {{"Api-Key", "k"}, {"X-Pinecone-API-Version", "2025-01"}})->status, 400);
  EXPECT_EQ(client.Post("/indexes", h, R"({"name":"a","dimension":2,"metric":"cosine"})", "application/json")->status, 201);
  EXPECT_EQ(client.Post("/indexes", h, R"({"name":"a","dimension":2})", "application/json")->status, 409);
  // Not ready until described twice; upserts wait for readiness.
  EXPECT_EQ(client.Post("/data/a/vectors/upsert", h, R"({"vectors":[{"id":"x","values":[1,2]}]})", "application/json")->status, 503);
  EXPECT_EQ(json::parse(client.Get("/indexes/a", h)->body)["status"]["ready"], false);
  EXPECT_EQ(json::parse(client.Get("/indexes/a", h)->body)["status"]["ready"], true);
  EXPECT_EQ(client.Post("/data/a/vectors/upsert", h, R"({"vectors":[{"id":"x","values":[1,2,3]}]})", "application/json")->status, 400);

  // Switches need the key; a lag hides fresh vectors from listings.
  EXPECT_EQ(client.Post("/__admin/list-lag", {{"Api-Key", "no"}}, R"({"ms":60000})", "application/json")->status, 403);
  ASSERT_EQ(client.Post("/__admin/list-lag", h, R"({"ms":60000})", "application/json")->status, 200);
  EXPECT_EQ(client.Post("/data/a/vectors/upsert", h, R"({"vectors":[{"id":"x","values":[1,2]}]})", "application/json")->status, 200);
  EXPECT_EQ(json::parse(client.Get("/data/a/vectors/list?limit=100", h)->body)["vectors"].size(), 0u);
  ASSERT_EQ(client.Post("/__admin/clear", h, "{}", "application/json")->status, 200);
  EXPECT_EQ(json::parse(client.Get("/data/a/vectors/list?limit=100", h)->body)["vectors"].size(), 1u);
  ASSERT_EQ(client.Post("/__admin/fail", h, R"({"call":"fetch","status":429,"nth":1})", "application/json")->status, 200);
  EXPECT_EQ(client.Get("/data/a/vectors/fetch?ids=x", h)->status, 429);
  EXPECT_EQ(client.Get("/data/a/vectors/fetch?ids=x", h)->status, 200);
  json journal = json::parse(client.Get("/__admin/journal", h)->body);
  EXPECT_EQ(journal.back()["query"], json::parse(R"([["ids","x"]])"));

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(in);
}

}  // namespace
