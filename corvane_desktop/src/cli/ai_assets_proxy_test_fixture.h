#pragma once
// Test support for `corvane ai-assets` with every request of the executable
// going through a fault-injecting proxy: one in front of the Pinecone
// stand-in (control and data plane), one in front of the account-backend
// stand-in. Backs up the index "docs", restores a snapshot from the vault
// and compares a restored index with "docs" vector by vector.

#include <functional>
#include <memory>
#include <string>

#include "cli/ai_assets_cli_test_fixture.h"
#include "testkit/fault_http_test_fixture.h"

namespace corvane::clitest {

using testkit::FaultAction;
using testkit::FaultHttpServer;
using testkit::SeenRequest;

inline int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

class AiHostileServerTest : public AiCliTest {
 protected:
  void SetUp() override {
    AiCliTest::SetUp();
    pineconeProxy_ = std::make_unique<FaultHttpServer>("127.0.0.1", portOf(pinecone_->url()));
    backendProxy_ = std::make_unique<FaultHttpServer>("127.0.0.1", portOf(backend_->rootUrl()));
    // Both planes of Pinecone, and every account call, go through a proxy.
    pinecone_->advertiseHostBase(pineconeProxy_->url());
    db().saveSetting("pinecone_control_plane_url", pineconeProxy_->url());
    db().saveSetting("supabase_url", backendProxy_->url() + "/functions/v1");
  }
  void TearDown() override {
    pineconeProxy_->stop();
    backendProxy_->stop();
    AiCliTest::TearDown();
  }

  struct Backup {
    CliRun run;
    Json result;  // the JSON document, or null
  };
  Backup backup(const std::string& connection) {
    Backup b;
    b.run = ai({"ai-assets", "backup", "--connection", connection, "--index", "docs", "--json"});
    const auto start = b.run.out.rfind("\n{");
    if (start != std::string::npos) b.result = Json::parse(b.run.out.substr(start + 1), nullptr, false);
    return b;
  }

  CliRun restore(const std::string& connection, const Json& backedUp, const std::string& target) {
    return ai({"ai-assets", "restore", "--connection", connection, "--to", target, "--from-snapshot",
               backedUp["snapshot_id"], "--asset", backedUp["asset_id"]});
  }

  // The index `copy` holds exactly the vectors of "docs" that `kept` keeps,
  // in both namespaces: same ids, values and metadata.
  void expectRestoredExactly(const std::string& copy,
                             const std::function<bool(const std::string& ns, const std::string& id)>& kept) {
    for (const std::string ns : {"", "team"}) {
      std::vector<standin::StandinVector> want;
      for (auto& v : pinecone_->vectors("docs", ns))
        if (kept(ns, v.id)) want.push_back(v);
      const auto got = pinecone_->vectors(copy, ns);
      ASSERT_EQ(got.size(), want.size()) << "namespace \"" << ns << "\"";
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].values, want[i].values);
        EXPECT_EQ(got[i].metadata, want[i].metadata);
      }
    }
  }

  std::unique_ptr<FaultHttpServer> pineconeProxy_, backendProxy_;
};

}  // namespace corvane::clitest
