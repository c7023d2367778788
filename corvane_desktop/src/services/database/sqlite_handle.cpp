/*
 * Opens SQLite files, runs prepared statements on them and turns each failure into a
 * DatabaseError. A connection owns the handle; a statement borrows the connection by reference,
 * binds its parameters, then is stepped, and each row is read out as JSON before the next step.
 * Failures after opening go through SqliteConnection::fail, which reads the handle's latest error
 * and so has to run before another call on that handle.
 */
#include "services/database/sqlite_handle.h"

namespace corvane {

// The base class gets two texts, the longer one with the code, the other with just the operation
// and message.
DatabaseError::DatabaseError(const std::string& operation, const std::string& sqliteMessage, int extendedCode)
    : CorvaneError("DatabaseError: " + operation + ": " + sqliteMessage + " (code " + std::to_string(extendedCode) + ")",
                   operation + ": " + sqliteMessage),
      sqliteMessage_(sqliteMessage),
      code_(extendedCode) {}

namespace {

// A path as the file part of an SQLite URI: only the characters a URI gives
// a meaning to are escaped.
std::string uriFilePart(const std::string& path) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : path) {
    // An unescaped '?' would start the query part and '#' the fragment, and a '%' already in the
    // path would be decoded. '#' is 0x23, so "a#b" becomes "a%23b".
    if (c == '%' || c == '?' || c == '#') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Comparing the primary code catches the extended variants too: SQLITE_IOERR_WRITE is 778, and 778
// & 0xff is 10, SQLITE_IOERR.
bool DatabaseError::isWriteRefusal() const {
  switch (primaryCode()) {
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

SqliteConnection::SqliteConnection(const std::string& path, bool readOnly)
    : SqliteConnection(path, readOnly ? SqliteOpenMode::readOnly : SqliteOpenMode::readWrite) {}

SqliteConnection::SqliteConnection(const std::string& path, SqliteOpenMode mode) {
  int flags = (mode == SqliteOpenMode::readWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
              SQLITE_OPEN_FULLMUTEX;
  std::string name = path;
  // SQLite takes the immutable setting as a URI parameter, so only this mode passes the path as a
  // URI and needs it escaped.
  if (mode == SqliteOpenMode::immutable) {
    flags |= SQLITE_OPEN_URI;
    name = "file:" + uriFilePart(path) + "?immutable=1";
  }
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  // A failed open usually still yields a handle, which holds the message and must be closed here,
  // as the destructor does not run when a constructor throws. The message and code are read before
  // the close frees them.
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError("open " + path, message, code);
  }
  sqlite3_extended_result_codes(db_, 1);
}

// With sqlite3_close_v2 the handle lives on until its last statement is finalized, but a statement
// still needs this object for its error reports.
SqliteConnection::~SqliteConnection() { sqlite3_close_v2(db_); }

void SqliteConnection::fail(const std::string& operation) const {
  throw DatabaseError(operation, sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

// Just the first SQL statement in the text is compiled; the null last argument drops whatever
// follows it.
SqliteStatement::SqliteStatement(const SqliteConnection& connection, const std::string& sql)
    : connection_(connection), sql_(sql) {
  if (sqlite3_prepare_v2(connection.handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    connection.fail("prepare \"" + sql + "\"");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

void SqliteStatement::bindAll(const std::vector<Json>& params) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  // SQLite would run an unbound parameter as NULL without complaint, so a wrong count is refused
  // before anything is bound.
  if (expected != static_cast<int>(params.size()))
    throw InvalidArgumentError("params", "statement \"" + sql_ + "\" takes " + std::to_string(expected) +
                                             " parameters, got " + std::to_string(params.size()));
  for (int i = 0; i < expected; ++i) {
    const Json& v = params[static_cast<std::size_t>(i)];
    int rc;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt_, i + 1);
    } else if (v.is_boolean()) {
      rc = sqlite3_bind_int64(stmt_, i + 1, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_integer() || v.is_number_unsigned()) {
      rc = sqlite3_bind_int64(stmt_, i + 1, v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      rc = sqlite3_bind_double(stmt_, i + 1, v.get<double>());
    } else {
      std::string text = v.is_string() ? v.get<std::string>() : v.dump();
      // SQLITE_TRANSIENT makes SQLite copy the bytes, since text is gone at the end of this
      // branch, before the statement is stepped.
      rc = sqlite3_bind_text(stmt_, i + 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) connection_.fail("bind parameter " + std::to_string(i + 1));
  }
}

bool SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  connection_.fail("run \"" + sql_ + "\"");
}

// Columns are keyed by name, so of two columns with the same name the later one wins; a join needs
// aliases to keep both.
Json SqliteStatement::row() const {
  Json out = Json::object();
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: out[name] = static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)); break;
      case SQLITE_FLOAT: out[name] = sqlite3_column_double(stmt_, i); break;
      case SQLITE_NULL: out[name] = nullptr; break;
      default: {
        // The text is fetched before its length because the fetch may convert the value, and the
        // byte count must be that of the converted form. Blobs come this way too.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        out[name] = std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
      }
    }
  }
  return out;
}

}  // namespace corvane
