#pragma once
// Fixture of the SQL Server restore tests: SqlHostTest with the simulated
// host's clock frozen where a test puts it, page writes at chosen times, the
// digest of a database's data file as it is now, and a restore from one
// destination.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "core/sim_clock.h"
#include "services/sql/sql_host_test_fixture.h"
#include "services/sql/sql_restore_runner.h"
#include "sql/sql_engine.h"
#include "sql/sql_state.h"

namespace corvane::sql_testing {

class SqlRestoreTest : public SqlHostTest {
 protected:
  // Monday 2 March 2026, 10:00 UTC: month and day differ, so a date read
  // day-first lands elsewhere.
  static inline const SystemTime kT0 = std::chrono::system_clock::from_time_t(1772445600);

  void clockAt(SystemTime t) {
    updateHost([&](winsim::Json& h) { h["clock"] = winsim::Json{{"frozen", winsim::isoTime(t)}}; });
  }
  void writeAt(const std::string& db, std::int64_t first, std::int64_t count, SystemTime at, std::uint64_t seed) {
    srvsim::writePages(sqlContext(), "MSSQLSERVER", srvsim::PageWrite{db, first, count, at, seed});
  }
  std::string dataPath(const std::string& db) {
    const srvsim::SimInstance in = srvsim::SqlInstanceStore(root(), "MSSQLSERVER").read();
    const srvsim::SimDatabase* d = in.findDatabase(db);
    if (!d) throw std::runtime_error("no database " + db);
    return d->dataFile()->physical;
  }
  std::string digestOf(const std::string& db) { return sha256(mapped(dataPath(db))); }
  std::string stateOf(const std::string& db) {
    const srvsim::SimInstance in = srvsim::SqlInstanceStore(root(), "MSSQLSERVER").read();
    const srvsim::SimDatabase* d = in.findDatabase(db);
    return d ? d->state : "missing";
  }
  static Json setOf(const std::vector<std::string>& dbs, const std::string& type) {
    return Json{{"connection_target", "SRV01"}, {"sql_backup_type", type}, {"databases", dbs}};
  }
  SqlRestoreResult restoreFrom(int dest, const std::string& key, const Json& meta, SqlRestoreOptions o = {},
                               std::optional<CancellationToken> token = std::nullopt,
                               const std::function<void(const SqlRestoreProgress&)>& onProgress = {}) {
    o.keys = keys_.get();
    o.vault = &vault();
    o.hostFs = hostFs();
    SqlRestoreRunner runner(backend(dest), makeSet(meta, 2), kUser, key, o);
    try {
      return runner.restore(onProgress, std::move(token));
    } catch (const BackupCancelledException&) {
      finishedBeforeCancel_ = runner.finishedBeforeCancel();
      throw;
    }
  }
  std::vector<SqlDatabaseRestoreReport> finishedBeforeCancel_;
  int countOf(const std::string& needle, std::size_t from = 0) {
    int n = 0;
    const std::vector<std::string> all = statements();
    for (std::size_t i = from; i < all.size(); ++i) n += all[i].find(needle) != std::string::npos;
    return n;
  }
};

}  // namespace corvane::sql_testing
