// A name or an outside text is shown inside its line, through the real
// executable: a set name, a destination folder, a report's set name, a
// notification address and a server's error text, each holding a line feed
// followed by a line the tool could have printed ("✓ Backup complete ...")
// and a right-to-left override (U+202E), never start a line of their own
// nor reorder one, in any command that prints them, on standard output and
// standard error, nor in the run logs those commands write.

#include <gtest/gtest.h>

#include <regex>

#include "cli/cli_backend_test_fixture.h"
#include "testkit/fault_http_test_fixture.h"

namespace corvane::clitest {
namespace {

using testkit::FaultAction;
using testkit::FaultHttpServer;

// A line none of these commands prints of its own (no run here has nine
// destinations), so a line that starts with it is forged.
const std::string kForgedLine = "✓ Backup complete in 0.0s (9 destinations)";
const std::string kRlo = "\xe2\x80\xae";
// Each outside text: its own words, a line feed, the forged line, an override.
std::string crafted(const std::string& words) { return words + "\n" + kForgedLine + kRlo + "exe.txt"; }
// How it shows: one line, the line feed and the override as escapes.
std::string shown(const std::string& words) { return words + "\\x0a" + kForgedLine + "\\u202eexe.txt"; }

class OneLineTextsE2eTest : public BackendCliTest {
 protected:
  void SetUp() override {
    BackendCliTest::SetUp();
    const std::string root = server_->rootUrl();
    proxy_ = std::make_unique<FaultHttpServer>("127.0.0.1", std::stoi(root.substr(root.rfind(':') + 1)));
    db().saveSetting("supabase_url", proxy_->url() + "/functions/v1");
    db().saveSetting("account_user_id", userId_);
    db().saveSetting("user_email", kEmail);
  }
  void TearDown() override {
    if (proxy_) proxy_->stop();
    BackendCliTest::TearDown();
  }

  // No line of `text` starts with the forged line (after the blanks a
  // line is indented by), and no override is left raw.
  static void expectNoForgedLine(const std::string& text, const std::string& what) {
    for (const std::string& line : lines(text)) {
      const std::size_t start = line.find_first_not_of(' ');
      EXPECT_NE(start == std::string::npos ? std::string() : line.substr(start, kForgedLine.size()), kForgedLine)
          << what << ": a forged line in\n" << text;
    }
    EXPECT_EQ(text.find(kRlo), std::string::npos) << what << ": a raw override in\n" << text;
  }

  std::unique_ptr<FaultHttpServer> proxy_;
};

TEST_F(OneLineTextsE2eTest, NamesAndServerTextsNeverStartALineOfTheirOwn) {
  const std::string name = crafted("Daily");
  const fs::path source = folder("source");
  writeFile(source / "a.txt", "alpha");
  const fs::path store = folder(crafted("store"));
  const fs::path restored = scratch() / "restored";
  // The account's report of a run of that set, and an address the account synchronised.
  const std::string reportId = postReport({{"backup_set_id", "set-1"},
                                           {"backup_set_name", name},
                                           {"status", "completed"},
                                           {"total_files", 1},
                                           {"completed_at", "2026-01-02T03:04:05Z"}});
  db().saveSetting("notification_emails", crafted("ops@example.com"));

  struct Case {
    std::vector<std::string> args;
    std::string shows;  // the escaped text the command prints
    std::function<void()> before = nullptr;
  };
  const std::vector<Case> cases = {
      {{"sets", "create", "file", name, "--source", source.string(), "--dest", "local", "--local-path",
        store.string()},
       shown("Daily")},
      {{"sets", "list"}, shown("store")},
      {{"backup", "start", name}, shown("store")},
      {{"backup", "start", crafted("Nightly")}, shown("Nightly")},
      {{"backup", "list"}, "Daily\\x0a"},
      {{"schedule", "list"}, "Daily\\x0a"},
      {{"sets", "email", name, "on"}, shown("Daily")},
      {{"sets", "bandwidth", name, "100"}, shown("Daily")},
      {{"restore", "list", name}, shown("Daily")},
      {{"restore", "run", name, "--output", restored.string()}, shown("Daily")},
      {{"reports", "list"}, "Daily\\x0a"},
      {{"reports", "show", reportId}, shown("Daily")},
      {{"notifications", "list"}, shown("ops@example.com")},
      // A server's refusal, in its own words.
      {{"reports", "list"},
       shown("refused"),
       [&] {
         proxy_->addRule("GET", "/functions/v1/reports",
                         FaultAction::reply(400, Json{{"error", crafted("refused")}}.dump()), -1);
       }},
      {{"sets", "delete", name}, shown("Daily")},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += (label.empty() ? "" : " ") + a;
    SCOPED_TRACE(label);
    if (c.before) c.before();
    const CliRun run = cli(c.args);
    expectNoForgedLine(run.out, "standard output");
    expectNoForgedLine(run.err, "standard error");
    EXPECT_NE((run.out + run.err).find(c.shows), std::string::npos) << run.out << run.err;
  }

  // Every line of the run logs those commands wrote is one entry of its own.
  const std::regex entry(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d.*)");
  std::size_t logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(scratch())) {
    if (!e.is_regular_file() || e.path().parent_path().filename() != "diagnostic-runs") continue;
    ++logs;
    const std::string log = readFile(e.path());
    for (const std::string& line : lines(log)) EXPECT_TRUE(std::regex_match(line, entry)) << e.path() << ": " << line;
    EXPECT_EQ(log.find(kRlo), std::string::npos) << e.path();
  }
  EXPECT_GE(logs, 1u);
}

}  // namespace
}  // namespace corvane::clitest
