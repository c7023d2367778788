#pragma once
// SrvSimHost: SimHost with the srvsim family laid out as srv_layout.h says
// (sqlcmd, wbadmin, vssadmin; a host named SRV01 whose console code page is
// 437, so output not asked for in UTF-8 shows; volumes C (system), D and E;
// a default instance MSSQLSERVER whose service reaches the machine folder
// and D:\SQLData but not the user's temporary folder). Tests shape the
// server through the engine directly and read the journal; the product runs
// sqlcmd as a child process.

#include <cstdint>
#include <string>
#include <vector>

#include "sql/sql_engine.h"
#include "srv_layout.h"
#include "testing/sim_host.h"

namespace srvsim {

class SrvSimHost : public winsim::SimHost {
 protected:
  static constexpr const char* kComputer = kSrvComputer;
  static constexpr const char* kSqlLogin = kSrvSqlLogin;
  static constexpr const char* kSqlPassword = kSrvSqlPassword;

  void SetUp() override;
  // Besides SimHost's checks: no sqlcmd call passed a password with -P, and
  // none sent a statement the server does not know.
  void TearDown() override;
  std::vector<Program> programs() const override;
  winsim::Json initialHost() const override;

  SqlSimContext sqlContext() const;
  void addInstance(const std::string& name, const std::string& edition, int timeZoneMinutes = 0);
  void addDatabase(const std::string& name, std::int64_t pages, const std::string& recovery = "FULL",
                   const std::string& instance = "MSSQLSERVER");
  void writePages(const std::string& db, std::int64_t first, std::int64_t count, std::uint64_t seed = 5,
                  const std::string& instance = "MSSQLSERVER");

  // The statement (-Q value) of every sqlcmd call, in order.
  std::vector<std::string> sqlStatements() const;
  // SHA-256 of every .bak the stand-in wrote, in order.
  std::vector<std::string> bakDigests() const;
};

}  // namespace srvsim
