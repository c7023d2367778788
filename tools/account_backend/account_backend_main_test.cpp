// The stand-in as a separate process, the way demos and other test suites
// start it: port 0 prints the chosen port first, the admin switches answer
// only with the API key, and SIGTERM ends it.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "standin_main/standin_process_test_fixture.h"

namespace {

TEST(AccountBackendMain, PrintsThePortServesAndStopsOnSigterm) {
  auto db = std::filesystem::temp_directory_path() / ("standin-main-" + std::to_string(getpid()) + ".db");
  corvane::standin::StandinProcess standin("corvane_account_backend",
                                           {"--port", "0", "--db", db.string(), "--api-key", "k"});

  httplib::Client client("127.0.0.1", standin.port());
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

  EXPECT_EQ(standin.stop(), 0);
  std::filesystem::remove(db);
  std::filesystem::remove(db.string() + "-wal");
  std::filesystem::remove(db.string() + "-shm");
}

}  // namespace
