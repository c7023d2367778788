#pragma once
// Shared by the benchmarks that drive the product's backup and restore
// runners: a key service over the scratch folders with light Argon2id costs
// (the benchmarks measure the runs, not the unlock), the file benchmarks'
// backup set and folder destination, and a run's figures.

#include <filesystem>
#include <memory>
#include <string>

#include "bench_tree.h"
#include "models/backup_set.h"
#include "services/catalog/runner_result.h"
#include "services/database/local_db.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"
#include "services/storage/local_backend.h"

namespace corvane::bench {

// Also restic's repository password where a benchmark compares with restic.
constexpr const char* kBenchPassphrase = "bench pass phrase";

// Needs the database factory installed first (installDatabaseFactory).
struct BenchKeys {
  BenchKeys() : audit(db, [] { return std::string(); }), keys(db, audit, protector, options()) {}
  static EncryptionKeyService::Options options() {
    EncryptionKeyService::Options o;
    o.setupParams = [](Bytes salt) {
      KdfParams p = KdfParams::owasp2024Default(std::move(salt));
      p.memoryKib = 8;
      p.iterations = 1;
      return p;
    };
    return o;
  }
  // Sets encryption up with the bench's pass phrase (the first run), or
  // unlocks the setup an earlier run of the benchmark left.
  void open(bool setUp) {
    if (setUp) keys.setPassphrase(kBenchPassphrase);
    else keys.unlock(kBenchPassphrase);
  }

  LocalDb db;
  EncryptionAuditService audit;
  LocalMachineProtector protector;
  EncryptionKeyService keys;
};

// The file benchmarks' set: the tree, stored in "<scratch>/dest".
inline BackupSet fileBenchSet(const std::filesystem::path& scratch, const std::filesystem::path& tree) {
  return BackupSet(BackupSetFields{.id = "bench-set",
                                   .name = "Bench",
                                   .includePaths = {tree.string()},
                                   .destinationId = std::string("local_pc"),
                                   .destinationPath = (scratch / "dest").string()});
}

inline std::shared_ptr<LocalBackend> fileBenchDestination(const std::filesystem::path& scratch) {
  return std::make_shared<LocalBackend>(scratch / "dest", "Local Folder");
}

// The figures of a runner's result that took `seconds`.
inline RunFigures figuresOf(const RunnerResult& result, double seconds) {
  RunFigures f;
  f.seconds = seconds;
  f.ok = result.success;
  f.files = static_cast<std::int64_t>(result.files.size());
  f.bytes = result.totalBytes();
  f.uploaded = result.bytesUploaded;
  f.note = result.errorMessage.value_or("");
  return f;
}

}  // namespace corvane::bench
