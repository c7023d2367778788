/*
 * Turns SQL text and a JSON array of parameters into rows, change counts or binary values over one
 * SQLite connection. Every statement with parameters starts in prepare, which compiles and binds
 * it; the calling method then owns it through a Finalizer, steps it and reads the result. queryOne
 * is built on query, while exec runs whole scripts without parameters. Failures that check or exec
 * detects leave as std::runtime_error with SQLite's own message.
 */
#include "account_backend/standin_db.h"

#include <stdexcept>

namespace corvane::standin {

namespace {
// Three codes count as success, because sqlite3_step reports a row or the end of the rows instead
// of SQLITE_OK.
void check(int rc, sqlite3* db, const std::string& what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error("StandinDb: " + what + ": " + sqlite3_errmsg(db));
  }
}

// Releases the statement on every way out of a method, including a throw from check.
struct Finalizer {
  sqlite3_stmt* stmt;
  ~Finalizer() { sqlite3_finalize(stmt); }
};
}  // namespace

StandinDb::StandinDb(const std::string& path) {
  check(sqlite3_open(path.c_str(), &db_), db_, "open " + path);
  sqlite3_busy_timeout(db_, 5000);
  // WAL without a sync per commit: a test tool needs no durability across power loss.
  exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
}

StandinDb::~StandinDb() { sqlite3_close(db_); }

void StandinDb::exec(const std::string& script) {
  char* err = nullptr;
  if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("StandinDb: " + text);
  }
}

sqlite3_stmt* StandinDb::prepare(const std::string& sql, const json& params) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), db_, "prepare " + sql);
  int index = 1;
  for (const auto& p : params) {
    int rc;
    // Integers are tested before is_number, which is true for them as well and would bind them as
    // doubles. SQLITE_TRANSIENT makes SQLite copy the text, so the parameters need not outlive
    // this call.
    if (p.is_null()) rc = sqlite3_bind_null(stmt, index);
    else if (p.is_boolean()) rc = sqlite3_bind_int(stmt, index, p.get<bool>() ? 1 : 0);
    else if (p.is_number_integer()) rc = sqlite3_bind_int64(stmt, index, p.get<std::int64_t>());
    else if (p.is_number()) rc = sqlite3_bind_double(stmt, index, p.get<double>());
    else if (p.is_string()) {
      const auto& s = p.get_ref<const std::string&>();
      rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else {
      // An array or object is stored as its JSON text. The copy is essential here, since s ends
      // with this block.
      std::string s = p.dump();
      rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      // No Finalizer owns the statement yet and check throws, so it has to be released by hand
      // first.
      sqlite3_finalize(stmt);
      check(rc, db_, "bind");
    }
    ++index;
  }
  return stmt;
}

json StandinDb::query(const std::string& sql, const json& params) {
  Finalizer f{prepare(sql, params)};
  json rows = json::array();
  for (;;) {
    int rc = sqlite3_step(f.stmt);
    if (rc == SQLITE_DONE) break;
    check(rc, db_, "step " + sql);
    json row = json::object();
    int n = sqlite3_column_count(f.stmt);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(f.stmt, i);
      switch (sqlite3_column_type(f.stmt, i)) {
        case SQLITE_NULL: row[name] = nullptr; break;
        case SQLITE_INTEGER: row[name] = sqlite3_column_int64(f.stmt, i); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(f.stmt, i); break;
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(f.stmt, i));
          // The length comes from SQLite, so text with a zero byte inside is kept whole.
          row[name] = std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(f.stmt, i)));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Runs the full query and keeps its first row, so a statement that can match many rows should
// carry its own limit.
std::optional<json> StandinDb::queryOne(const std::string& sql, const json& params) {
  json rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

int StandinDb::run(const std::string& sql, const json& params) {
  Finalizer f{prepare(sql, params)};
  check(sqlite3_step(f.stmt), db_, "run " + sql);
  return sqlite3_changes(db_);
}

void StandinDb::putBlob(const std::string& sql, const json& params, const std::string& bytes) {
  Finalizer f{prepare(sql, params)};
  // SQLite numbers parameters from 1, so after two params the blob is the third placeholder.
  sqlite3_bind_blob(f.stmt, static_cast<int>(params.size()) + 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  check(sqlite3_step(f.stmt), db_, "put blob");
}

std::optional<std::string> StandinDb::getBlob(const std::string& sql, const json& params) {
  Finalizer f{prepare(sql, params)};
  int rc = sqlite3_step(f.stmt);
  if (rc == SQLITE_DONE) return std::nullopt;
  check(rc, db_, "get blob");
  // SQLite returns a null pointer for an empty blob. It becomes an empty string, which keeps it
  // distinct from the nullopt for no row.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(f.stmt, 0));
  return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(f.stmt, 0)));
}

}  // namespace corvane::standin
