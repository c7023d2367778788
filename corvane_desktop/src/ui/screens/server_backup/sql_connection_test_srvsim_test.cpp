// The SQL wizard's connection test against the simulated server's sqlcmd
// (a real child process): what each outcome shows, and where the password
// goes: the child's environment only, never its arguments and never this
// process's environment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/sim_root.h"
#include "srvsim_testing/srv_sim_host.h"
#include "ui/screens/server_backup/server_wizard_seams.h"
#include "winhost/process_runner.h"
#include "winhost/windows_tools.h"

extern char** environ;

namespace corvane::ui::testing {
namespace {

using Json = nlohmann::ordered_json;

class SqlConnectionTestOnSrvsim : public srvsim::SrvSimHost {
 protected:
  // Whether any variable of this process holds `text` (name or value).
  static bool environmentHolds(const std::string& text) {
    for (char** e = environ; e && *e; ++e)
      if (std::string(*e).find(text) != std::string::npos) return true;
    return false;
  }
  SqlTestResult test(const std::string& login, const std::string& password) {
    RealProcessRunner runner;
    return runSqlConnectionTest(runner, kComputer, login, password);
  }
};

TEST_F(SqlConnectionTestOnSrvsim, EachOutcomeShowsItsMessage) {
  const std::string longLine(300, 'x');
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* login;
    std::string password;
    bool ok;
    QString message;  // a prefix when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"success", [] {}, kSqlLogin, kSqlPassword, true, QStringLiteral("Connected successfully")},
      {"login refused", [] {}, kSqlLogin, "not the password", false,
       QStringLiteral("Msg 18456, Level 14, State 1, Server SRV01, Line 1")},
      {"unknown login", [] {}, "nobody", kSqlPassword, false,
       QStringLiteral("Msg 18456, Level 14, State 1, Server SRV01, Line 1")},
      {"both outputs empty",
       [this] { setKnob("sql_answer", Json{{"match", "SELECT 1"}, {"exit", 1}, {"stdout", ""}, {"stderr", ""}}, 1); },
       kSqlLogin, kSqlPassword, false, QStringLiteral("sqlcmd exit 1")},
      {"standard error first",
       [this] {
         setKnob("sql_answer", Json{{"match", "SELECT 1"}, {"exit", 1}, {"stdout", "out line\r\n"},
                                    {"stderr", "\r\n  \r\nSqlcmd: Error: Named Pipes Provider: Could not open.\r\n"}},
                 1);
       },
       kSqlLogin, kSqlPassword, false, QStringLiteral("Sqlcmd: Error: Named Pipes Provider: Could not open.")},
      {"a 300-character line",
       [&, this] {
         setKnob("sql_answer", Json{{"match", "SELECT 1"}, {"exit", 1}, {"stdout", "\r\n   \r\n" + longLine + "\r\nnext"},
                                    {"stderr", ""}},
                 1);
       },
       kSqlLogin, kSqlPassword, false, QString(200, QLatin1Char('x')) + QStringLiteral("…")},
      {"sqlcmd missing",
       [this] {
         for (const char* path : windows_tools::kSqlcmdPaths) removeTool(path);
       },
       kSqlLogin, kSqlPassword, false, QStringLiteral("Could not run sqlcmd: "), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const SqlTestResult r = test(c.login, c.password);
    EXPECT_EQ(r.ok, c.ok);
    if (c.prefix)
      EXPECT_TRUE(r.message.startsWith(c.message)) << r.message.toStdString();
    else
      EXPECT_EQ(r.message, c.message);
  }
  // Every call reached the server as the login typed, with the password
  // handed over in the environment.
  const std::vector<Json> calls = journalOf("sqlcmd");
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0]["extras"].value("login", ""), kSqlLogin) << calls[0].dump();
  EXPECT_EQ(calls[1]["extras"].value("result", ""), "login_failed") << calls[1].dump();
}

TEST_F(SqlConnectionTestOnSrvsim, ThePasswordStaysInTheChildsEnvironment) {
  // The server answers slowly, so this process's environment is read while
  // the child runs as well as after it.
  setKnob("sql_delay_ms", Json{{"match", "SELECT 1"}, {"ms", 400}}, 1);
  ASSERT_FALSE(environmentHolds(kSqlPassword));
  std::atomic<bool> done{false};
  SqlTestResult result;
  std::thread worker([&] {
    result = test(kSqlLogin, kSqlPassword);
    done = true;
  });
  bool leaked = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    leaked = leaked || environmentHolds(kSqlPassword) || std::getenv("SQLCMDPASSWORD") != nullptr;
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_TRUE(result.ok) << result.message.toStdString();
  EXPECT_FALSE(leaked);
  EXPECT_FALSE(environmentHolds(kSqlPassword));
  EXPECT_EQ(std::getenv("SQLCMDPASSWORD"), nullptr);

  const std::vector<Json> lines = journal();
  ASSERT_FALSE(lines.empty());
  for (const Json& line : lines) {
    for (const Json& arg : line.value("argv", Json::array())) {
      EXPECT_EQ(arg.get<std::string>().find("pa$$ word"), std::string::npos) << line.dump();
      EXPECT_NE(arg.get<std::string>(), "-P") << line.dump();
    }
  }
  const Json call = journalOf("sqlcmd").front();
  EXPECT_EQ(call["extras"].value("login", ""), kSqlLogin);
  // The child was given it, in its environment.
  EXPECT_EQ(call["secret_env"].value("SQLCMDPASSWORD", ""), "sha256:" + winsim::sha256Hex(kSqlPassword))
      << call.dump();
}

}  // namespace
}  // namespace corvane::ui::testing
