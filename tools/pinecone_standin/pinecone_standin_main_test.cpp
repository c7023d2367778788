// The Pinecone stand-in as a process of its own, as end-to-end tests and
// demos start it: the port comes first on standard output, the header
// checks, the switches over HTTP (loopback and key only) and SIGTERM.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "standin_main/standin_process_test_fixture.h"

namespace {

using nlohmann::json;

TEST(PineconeStandinMain, ServesChecksHeadersTakesSwitchesAndStopsOnSigterm) {
  corvane::standin::StandinProcess standin("corvane_pinecone_standin",
                                           {"--port", "0", "--api-key", "k", "--ready-after-describes", "2"});
  httplib::Client client("127.0.0.1", standin.port());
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

  EXPECT_EQ(standin.stop(), 0);
}

}  // namespace
