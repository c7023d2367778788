#pragma once
// CliContext: what every command handler of the command-line tool shares in
// one process: the output mode ("--json"), the output stream, the database,
// the settings loaded at start, the account client and the key service.
// CliRunner builds it once before dispatching; handlers receive it by
// reference. One command per process, one thread.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "api/backup_api_client.h"
#include "models/app_settings.h"
#include "services/database/local_db.h"

namespace corvane {

class EncryptionKeyService;

using CliArgs = std::vector<std::string>;

class CliContext {
 public:
  CliContext(bool json, std::ostream& out);

  bool json() const { return json_; }
  std::ostream& out() { return out_; }
  LocalDb& db() { return db_; }

  // The settings as loaded when the command started.
  const AppSettings& settings() const { return settings_; }
  // Reads the settings again (after a write, or for a fresh view).
  const AppSettings& reloadSettings();

  // The account client. Raises StateError "Account backend address is not
  // configured" when no address is stored, so commands that need the
  // backend say so plainly.
  BackupApiClient& api();
  bool hasApi() const { return api_ != nullptr; }

  // Builds the account client from the loaded settings: the stored functions
  // address and public key, the stored tokens and device key, and a token
  // callback that saves refreshed tokens at once.
  void buildApiClient();

  EncryptionKeyService& keys();

 private:
  bool json_;
  std::ostream& out_;
  LocalDb db_;
  AppSettings settings_;
  std::unique_ptr<BackupApiClient> api_;
};

}  // namespace corvane
