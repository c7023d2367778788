#pragma once
// Test support for `corvane ai-assets` through the real executable: the
// account-backend and Pinecone stand-ins on loopback, a machine signed in
// with a registered device, a second machine, an index to back up, and the
// comparison of two indexes vector by vector (id, values, metadata).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account_backend/account_backend_server.h"
#include "api/backup_api_client.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"
#include "pinecone_standin/pinecone_server.h"
#include "testkit/cli_test_fixture.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {

class AiCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    standin::AccountBackendOptions options;
    options.dbPath = (scratch() / "backend.db").string();
    options.apiKey = "anon-key";
    backend_ = std::make_unique<standin::AccountBackendServer>(options);
    backend_->start(0);
    backend_->createUser("ada@example.com", "correct horse");
    pinecone_ = std::make_unique<standin::PineconeServer>();
    pinecone_->start(0);
    seedMachine(db(), "ada@example.com", "correct horse");
    home_ = folder("home");
    tmp_ = folder("tmp");
  }
  void TearDown() override {
    pinecone_->stop();
    backend_->stop();
    CliTest::TearDown();
  }

  // Signs `email` in, registers a device of its own and stores what the
  // command line needs in the machine database `db`.
  void seedMachine(LocalDb& db, const std::string& email, const std::string& password) {
    BackendEndpoint endpoint;
    endpoint.projectUrl = backend_->rootUrl();
    endpoint.apiKey = "anon-key";
    auto transport = std::make_shared<CurlHttpTransport>();
    SupabaseAuth auth(endpoint, transport);
    AuthResult session = auth.signIn(std::nullopt, email, password);
    BackupApiClientOptions o;
    o.transport = transport;
    auto api = BackupApiClient::forEndpoint(endpoint, o);
    api->setAuth(session.accessToken, session.refreshToken);
    Json reg = api->registerDevice("PC-" + email, "10", "1.27.3");
    db.saveSetting("supabase_url", backend_->functionsUrl());
    db.saveSetting("supabase_anon_key", "anon-key");
    db.saveSetting("access_token", session.accessToken);
    db.saveSetting("refresh_token", session.refreshToken);
    // Stored as the window stores a registration.
    db.saveDeviceRegistration(reg["data"]["device_id"].get<std::string>(), reg["data"]["device_key"].get<std::string>());
    db.saveSetting("pinecone_control_plane_url", pinecone_->url());
  }

  // A second machine: its own PROGRAMDATA, profile and temporary folder,
  // signed in as `email` with a device of its own.
  struct Machine {
    fs::path programData, home, tmp;
    std::map<std::string, std::string> env() const {
      return {{"PROGRAMDATA", programData.string()}, {"XDG_DATA_HOME", (home / "xdg").string()},
              {"HOME", home.string()},               {"USERPROFILE", home.string()},
              {"TMPDIR", tmp.string()},              {"APPDATA", (home / "roaming").string()},
              {"LOCALAPPDATA", (home / "local").string()}};
    }
  };
  Machine machine(const std::string& name, const std::string& email, const std::string& password) {
    Machine m{folder(name + "/programdata"), folder(name + "/home"), folder(name + "/tmp")};
    const std::string mine = std::getenv("PROGRAMDATA");
    ::setenv("PROGRAMDATA", m.programData.c_str(), 1);
    {
      LocalDb other;
      seedMachine(other, email, password);
    }
    ::setenv("PROGRAMDATA", mine.c_str(), 1);
    return m;
  }

  CliRun ai(const std::vector<std::string>& args, const std::string& input = "",
            std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home_.string());
    env.emplace("USERPROFILE", home_.string());
    env.emplace("TMPDIR", tmp_.string());
    env.emplace("APPDATA", (home_ / "roaming").string());
    env.emplace("LOCALAPPDATA", (home_ / "local").string());
    env.emplace("CORVANE_AI_API_KEY", "");
    return cli(args, input, env);
  }

  void seedIndex(int count) {
    pinecone_->createIndex("docs", 4);
    std::vector<standin::StandinVector> vectors;
    for (int i = 0; i < count; ++i) {
      vectors.push_back({"id-" + std::to_string(i), {0.5f * i, -1.0f, 2.25f, 1e-3f * i},
                         i % 3 ? std::optional<nlohmann::json>() : nlohmann::json{{"i", i}}});
    }
    pinecone_->upsert("docs", "", vectors);
    pinecone_->upsert("docs", "team", {vectors.begin(), vectors.begin() + std::min(count, 7)});
  }

  std::string connect(const std::map<std::string, std::string>& env = {}) {
    CliRun run = ai({"ai-assets", "connect", "--provider", "pinecone", "--api-key", "-", "--json"},
                    pinecone_->apiKey() + "\n", env);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // Progress lines stay plain; the JSON document follows them.
    auto start = run.out.find("{");
    Json doc = parseJson(run.out.substr(start, run.out.rfind("}") - start + 1));
    return doc["connection"]["id"];
  }

  // Starts `corvane` with the same environment as ai(), without waiting.
  Spawned spawnAi(const std::vector<std::string>& args, const std::string& name) {
    return spawnCli(args, scratch() / "spawned", name,
                    {{"HOME", home_.string()},
                     {"USERPROFILE", home_.string()},
                     {"TMPDIR", tmp_.string()},
                     {"APPDATA", (home_ / "roaming").string()},
                     {"LOCALAPPDATA", (home_ / "local").string()},
                     {"CORVANE_AI_API_KEY", ""}});
  }

  // Every vector of both namespaces of two indexes equal: ids, values, metadata.
  void expectSameVectors(const std::string& a, const std::string& b) {
    for (const std::string ns : {"", "team"}) {
      auto x = pinecone_->vectors(a, ns), y = pinecone_->vectors(b, ns);
      ASSERT_EQ(x.size(), y.size()) << ns;
      ASSERT_FALSE(x.empty());
      for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].id, y[i].id);
        EXPECT_EQ(x[i].values, y[i].values);
        EXPECT_EQ(x[i].metadata, y[i].metadata);
      }
    }
  }

  static Json lastJson(const std::string& out) {
    auto start = out.rfind("\n{");
    return Json::parse(out.substr(start == std::string::npos ? 0 : start + 1));
  }

  std::unique_ptr<standin::AccountBackendServer> backend_;
  std::unique_ptr<standin::PineconeServer> pinecone_;
  fs::path home_, tmp_;
};

}  // namespace corvane::clitest
