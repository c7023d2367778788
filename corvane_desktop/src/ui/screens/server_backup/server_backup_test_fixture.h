#pragma once
// The Server Backup tab and its wizards on the window's test bed, with the
// wizards' machine seams answered by the test (instances, volumes, roles,
// a connection test) and a credential vault of the test's own in the
// scratch folder. Backup Now's key check asks a key service of the test's
// own (cheap Argon2id); the first-encryption prompt counts as answered. The state's detection answers from FakeProbe; the tab is
// pushed as a page so it lives in the real window. GUI thread.
#include <QtWidgets/QAbstractButton>

#include <filesystem>
#include <memory>

#include "services/app_state/server_capabilities.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/keys_test_fixture.h"
#include "services/protect/machine_protector.h"
#include "ui/screens/server_backup/server_backup_tab.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/encryption_seams.h"

namespace corvane::ui::testing {

struct FakeProbe : ServerCapabilityProbe {
  bool hyperv = true, sql = true, sysstate = false, bmr = true;
  std::vector<HypervVmInfo> vms;
  bool hypervInstalled() override { return hyperv; }
  bool sqlServerInstalled() override { return sql; }
  bool systemStateAvailable() override { return sysstate; }
  bool bmrAvailable() override { return bmr; }
  std::vector<HypervVmInfo> enumerateVMs() override { return vms; }
  void cleanupOrphanedCheckpoints() override {}
};

class ServerBackupTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    scratch_ = std::filesystem::temp_directory_path() /
               ("server_backup_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_);
    CredentialVaultConfig config;
    config.folder = scratch_ / "credentials";
    config.hostName = [] { return std::string("SRV01"); };
    vault_ = std::make_unique<CredentialVault>(config);
    ports_.listSqlInstances = [] {
      return std::vector<SqlInstanceInfo>{{"MSSQLSERVER", "MSSQLSERVER", "SRV01", true},
                                          {"SQLEXPRESS", "MSSQL$SQLEXPRESS", "SRV01\\SQLEXPRESS", false}};
    };
    ports_.testSqlLogin = [this](const std::string&, const std::string& login, const std::string&) {
      ++tests_;
      return login == "backup_op" ? SqlTestResult{true, QStringLiteral("Connected successfully")}
                                  : SqlTestResult{false, QStringLiteral("Login failed for user 'x'.")};
    };
    ports_.listVolumes = [] {
      return std::vector<BmrVolume>{
          {.drive = "C:", .label = "OS", .sizeBytes = 500'000'000'000, .freeBytes = 200'000'000'000,
           .isSystem = true, .isCritical = true},
          {.drive = "D:", .label = "", .sizeBytes = 100'000'000'000, .freeBytes = 40'000'000'000}};
    };
    ports_.detectRoles = [] { return SystemStateRoles{.activeDirectory = true, .dns = true}; };
    ports_.encryptionConfigured = [] { return false; };
    ports_.vault = vault_.get();
    ports_.hostName = [] { return std::optional<std::string>("SRV01"); };
    ports_.nowMs = [] { return std::int64_t{1'800'000'000'000}; };
    adjustDeps_ = [this](AppStateDeps& deps) { deps.capabilities = &probe_; };
    EncryptionKeyService::Options options;
    options.setupParams = [](Bytes salt) { return corvane::testing_support::fastKdfParams(std::move(salt)); };
    keys_ = std::make_unique<EncryptionKeyService>(db_, audit_, protector_, options);
    services_.keys = keys_.get();
    db_.saveSetting("encryption_first_prompt_dismissed", "1");
  }
  void TearDown() override {
    UiTest::TearDown();
    keys_.reset();
    vault_.reset();
    std::filesystem::remove_all(scratch_);
  }
  // The tab pushed over the main window, detection done.
  ServerBackupTab* openTab() {
    startApp();
    app().pages().encryption = &services_;
    bool detected = false;
    appState().detectServerCapabilities([&] { detected = true; });
    pumpUntil([&] { return detected; });
    tab_ = new ServerBackupTab(app().pages(), ports_);
    presenter_.push(tab_, QStringLiteral("Server Backup"), {});
    pump();
    return tab_;
  }
  template <class W>
  W* openWizard(const QString& workload) {
    if (!tab_) openTab();
    auto* wizard = static_cast<W*>(tab_->openWizard(workload));
    pump();
    return wizard;
  }
  void shot(QWidget* w, const QString& name) { shoot(w, QStringLiteral("server_backup/") + name); }
  void next(const QString& wizard) { click(wizard + QStringLiteral(".next")); }

  std::filesystem::path scratch_;
  std::unique_ptr<CredentialVault> vault_;
  ServerWizardSeams ports_;
  FakeProbe probe_;
  LocalMachineProtector protector_;
  EncryptionAuditService audit_{db_, [] { return std::string("native=portable"); }};
  std::unique_ptr<EncryptionKeyService> keys_;
  EncryptionSeams services_;
  ServerBackupTab* tab_ = nullptr;
  int tests_ = 0;
};

}  // namespace corvane::ui::testing
