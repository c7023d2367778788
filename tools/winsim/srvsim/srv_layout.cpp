/*
 * Builds the SQL Server flavour of a simulated host in three parts: the tool paths one binary
 * answers to, the additions to the host's JSON description, and the data folder and default
 * instance created under its root.
 */
#include "srv_layout.h"

#include "sql/sql_state.h"
#include "winhost/windows_tools.h"

namespace srvsim {

namespace wt = corvane::windows_tools;

winsim::HostProgram srvProgram(const std::string& binary) {
  return {binary, {wt::kSqlcmdPaths[0], wt::kWbadmin, wt::kVssadmin, wt::kWhere, wt::kPowerShell, wt::kSc, wt::kShutdown}, {}};
}

void shapeSrvHost(winsim::Json& host) {
  host["computer_name"] = kSrvComputer;
  host["user"] = {{"name", "svc-corvane"}, {"domain", kSrvComputer}};
  host["code_page"] = 437;
  // Appends, so shaping the same JSON twice would list E twice. The size is 1 TiB (2^40 bytes)
  // with half of it free.
  host["volumes"].push_back({{"letter", "E"}, {"label", "Backup"}, {"size", 1ULL << 40}, {"free", 1ULL << 39},
                             {"file_system", "NTFS"}, {"drive_type", "Fixed"}});
  host["services"]["MSSQLSERVER"] = {{"display_name", "SQL Server (MSSQLSERVER)"}, {"state", "running"}};
}

void addSrvInstance(const winsim::SimRoot& root, const std::string& name, const std::string& edition,
                    int timeZoneMinutes) {
  SimInstance in;
  in.name = name;
  in.edition = edition;
  in.timeZoneMinutes = timeZoneMinutes;
  in.logins = {SqlLogin{std::string(kSrvComputer) + "\\svc-corvane", true, "", "us_english"},
               SqlLogin{kSrvSqlLogin, false, winsim::sha256Hex(kSrvSqlPassword), "us_english"}};
  // The first entry is a path on the real machine under the root, the second a simulated Windows
  // path.
  in.reach = {(root.dir() / "programdata").string(), "D:\\SQLData"};
  SqlInstanceStore(root.dir(), name).create(in);
}

void seedSrv(const winsim::SimRoot& root) {
  std::filesystem::create_directories(root.hostFs().map("D:\\SQLData"));
  addSrvInstance(root, "MSSQLSERVER", "Standard");
}

}  // namespace srvsim
