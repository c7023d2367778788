// Prints the time of one unlock with the setup's Argon2id parameters
// (64 MiB, three passes, one lane), the cost a user waits for at every unlock
// and pass-phrase change. Runs in a scratch folder; not a test.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"

int main() {
  using namespace corvane;
  namespace fs = std::filesystem;
  fs::path scratch = fs::temp_directory_path() / ("corvane-unlock-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  setenv("PROGRAMDATA", (scratch / "programdata").c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch / "xdg").c_str(), 1);
  installDesktopDatabaseFactory();
  int rc = 0;
  {
    LocalDb db;
    EncryptionAuditService audit(db);
    LocalMachineProtector protector;
    EncryptionKeyService keys(db, audit, protector);
    keys.setPassphrase("correct horse battery staple");
    constexpr int kRuns = 5;
    double best = 1e9, total = 0;
    for (int i = 0; i < kRuns; ++i) {
      keys.lock();
      auto start = std::chrono::steady_clock::now();
      keys.unlock("correct horse battery staple");
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      best = std::min(best, ms);
      total += ms;
    }
    auto p = *keys.kdfParams();
    std::printf("unlock (Argon2id m=%lldKiB t=%lld p=%lld): best %.1f ms, mean %.1f ms over %d runs\n",
                static_cast<long long>(p.memoryKib), static_cast<long long>(p.iterations),
                static_cast<long long>(p.parallelism), best, total / kRuns, kRuns);
    if (!keys.isUnlocked()) rc = 1;
  }
  installDatabaseFactory(nullptr);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return rc;
}
