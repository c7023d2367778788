/*
 * Runs the SQL login test and the database listing through sqlcmd and turns each outcome into a
 * result the wizard can show, so failures come back as text and not as exceptions. Both put a
 * recording wrapper round the caller's process runner, hand it to the client and, when the client
 * throws, read the child's own output from the wrapper. The machine's seams bind these two and the
 * other detections to real process runners, the shared vault, the host name and the clock.
 */
#include "ui/screens/server_backup/server_wizard_seams.h"

#include <QtCore/QDateTime>

#include <memory>

#include "runtime/run_log.h"
#include "runtime/run_log_sink.h"
#include "services/keys/encryption_key_service.h"
#include "services/sql/sql_detection_service.h"
#include "services/sql/sqlcmd_client.h"
#include "ui/screens/server_backup/server_wizard_rules.h"

namespace corvane::ui {

namespace {

// Keeps the last result, so a failure's own output can be read (the
// client's error text folds the two streams into one line).
class CapturingRunner final : public ProcessRunner {
 public:
  // Keeps a reference only, so the wrapped runner must outlive this object.
  explicit CapturingRunner(ProcessRunner& inner) : inner_(inner) {}
  ProcessResult run(const ProcessRequest& request) override {
    // Stored before it is returned, so the result is still there when the client throws over it. A
    // later run replaces it.
    last = inner_.run(request);
    return *last;
  }
  std::optional<ProcessResult> last;

 private:
  ProcessRunner& inner_;
};

}  // namespace

SqlTestResult runSqlConnectionTest(ProcessRunner& runner, const std::string& target, const std::string& login,
                                   const std::string& password) {
  CapturingRunner capture(runner);
  SqlcmdClient client(capture);
  // The client needs a run log, but this is no backup run, so its lines go to a null sink.
  RunLogger log(makeNullRunLogSink(), std::string(), systemClock());
  try {
    client.run(SqlAuth::sqlLogin(login, password), target, log, "SELECT 1");
    return {true, QStringLiteral("Connected successfully")};
  } catch (const std::exception& e) {
    // Once the child has started, its output tells the cause better than the exception. Otherwise
    // the start error is used, or the exception's text when no run was recorded or it holds no
    // start error.
    if (capture.last && capture.last->started())
      return {false, sqlTestFailureText(capture.last->exitCode, capture.last->out, capture.last->err)};
    const std::string why = capture.last && capture.last->startError ? *capture.last->startError : e.what();
    return {false, QStringLiteral("Could not run sqlcmd: ") + QString::fromStdString(why)};
  }
}

SqlDatabaseListing runSqlDatabaseListing(ProcessRunner& runner, const std::string& target, const std::string& login,
                                         const std::string& password) {
  CapturingRunner capture(runner);
  SqlcmdClient client(capture);
  RunLogger log(makeNullRunLogSink(), std::string(), systemClock());
  try {
    // An empty login selects Windows authentication, and the password is then not used.
    const SqlAuth auth = login.empty() ? SqlAuth::windows() : SqlAuth::sqlLogin(login, password);
    SqlDatabaseListing listing;
    for (const std::string& name : listUserDatabases(client, auth, target, log))
      listing.names.push_back(QString::fromStdString(name));
    return listing;
  } catch (const std::exception& e) {
    if (capture.last && capture.last->started())
      return {{}, sqlTestFailureText(capture.last->exitCode, capture.last->out, capture.last->err)};
    const std::string why = capture.last && capture.last->startError ? *capture.last->startError : e.what();
    return {{}, QStringLiteral("Could not run sqlcmd: ") + QString::fromStdString(why)};
  }
}

ServerWizardSeams machineServerWizardSeams() {
  ServerWizardSeams p;
  // A runner per call: the host's drive map is read when one is made.
  p.listSqlInstances = [] {
    RealProcessRunner runner;
    return SqlDetectionService(runner, localComputerName).listInstances();
  };
  p.testSqlLogin = [](const std::string& target, const std::string& login, const std::string& password) {
    RealProcessRunner runner;
    return runSqlConnectionTest(runner, target, login, password);
  };
  p.listSqlDatabases = [](const std::string& target, const std::string& login, const std::string& password) {
    RealProcessRunner runner;
    return runSqlDatabaseListing(runner, target, login, password);
  };
  p.listVolumes = [] {
    RealProcessRunner runner;
    return BmrDetectionService::enumerateVolumes(runner);
  };
  p.detectRoles = [] {
    RealProcessRunner runner;
    return SystemStateDetectionService::detectRoles(runner);
  };
  p.encryptionConfigured = [] {
    try {
      // A failed check counts as not configured, so the caller gets an answer and no exception.
      return EncryptionKeyService::instance().isConfigured();
    } catch (const std::exception&) {
      return false;
    }
  };
  p.vault = &CredentialVault::instance();
  p.hostName = []() -> std::optional<std::string> {
    const std::string name = localComputerName();
    // An empty name becomes no value, so callers have one case to test for.
    if (name.empty()) return std::nullopt;
    return name;
  };
  p.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  return p;
}

}  // namespace corvane::ui
