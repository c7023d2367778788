#pragma once
// What the server wizards ask of the machine, as one set of seams: the SQL
// Server instances, a connection test of a SQL login, the volumes, the
// server roles, whether backups are encrypted, the credential vault, the
// host name and the clock. Everything but the clock and the host name
// blocks (child processes, the vault file) and is called on the bridge's
// executor, never on the GUI thread. machineServerWizardSeams() answers
// from this machine's tools (through CORVANE_HOST_ROOT where it is set);
// tests put gates or faults in their place. Any thread.
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/keys/credential_vault.h"
#include "services/sql/sql_instance_info.h"
#include "services/wsb/bmr_detection_service.h"
#include "winhost/process_runner.h"

namespace corvane::ui {

struct SqlTestResult {
  bool ok = false;
  QString message;
};

// The user databases an instance lists, or why it could not list them.
struct SqlDatabaseListing {
  std::vector<QString> names;
  std::optional<QString> error;
};

struct ServerWizardSeams {
  std::function<std::vector<SqlInstanceInfo>()> listSqlInstances;
  std::function<SqlTestResult(const std::string& target, const std::string& login, const std::string& password)>
      testSqlLogin;
  // The instance's user databases, with Windows authentication when `login`
  // is empty, else with the SQL login.
  std::function<SqlDatabaseListing(const std::string& target, const std::string& login, const std::string& password)>
      listSqlDatabases;
  std::function<std::vector<BmrVolume>()> listVolumes;
  std::function<SystemStateRoles()> detectRoles;
  std::function<bool()> encryptionConfigured;
  CredentialVault* vault = nullptr;
  // None when the name cannot be read.
  std::function<std::optional<std::string>()> hostName;
  std::function<std::int64_t()> nowMs;
};

ServerWizardSeams machineServerWizardSeams();

// "SELECT 1" through sqlcmd with the SQL login (the client's fixed lookup
// of sqlcmd; the password only in the child's environment): "Connected
// successfully", the first line of what a failure printed, or "Could not
// run sqlcmd: <error>" when it could not be started.
SqlTestResult runSqlConnectionTest(ProcessRunner& runner, const std::string& target, const std::string& login,
                                   const std::string& password);

// The instance's online user databases, listed as a backup of all of them
// lists them (Windows authentication when `login` is empty); a failure is
// told as the connection test tells it.
SqlDatabaseListing runSqlDatabaseListing(ProcessRunner& runner, const std::string& target, const std::string& login,
                                         const std::string& password);

}  // namespace corvane::ui
