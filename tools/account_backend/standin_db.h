#pragma once
// The stand-in's SQLite file: one connection, statements with bound JSON
// values, rows returned as JSON objects keyed by column name. Not thread-safe;
// the server serialises every use under its own mutex.

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace corvane::standin {

using nlohmann::json;

class StandinDb {
 public:
  explicit StandinDb(const std::string& path);
  ~StandinDb();
  StandinDb(const StandinDb&) = delete;
  StandinDb& operator=(const StandinDb&) = delete;

  // Runs one statement; params is a JSON array of null, bool, integer, real or
  // text values bound in order. Returns the rows as an array of objects.
  json query(const std::string& sql, const json& params = json::array());
  // The first row, or nullopt.
  std::optional<json> queryOne(const std::string& sql, const json& params = json::array());
  // Runs a statement and returns the number of changed rows.
  int run(const std::string& sql, const json& params = json::array());
  void exec(const std::string& script);

  // Binary values (vault chunks) go through these: `params` are bound first,
  // the blob of putBlob after them; getBlob returns the first row's first column.
  void putBlob(const std::string& sql, const json& params, const std::string& bytes);
  std::optional<std::string> getBlob(const std::string& sql, const json& params);

 private:
  sqlite3_stmt* prepare(const std::string& sql, const json& params);
  sqlite3* db_ = nullptr;
};

}  // namespace corvane::standin
