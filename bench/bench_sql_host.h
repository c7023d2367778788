#pragma once
// The simulated Windows host the SQL Server benchmarks run against: drives
// C: and D: under the scratch folder, the computer SRV01 with its service
// account, the srvsim stand-in installed as sqlcmd, and one default
// instance (MSSQLSERVER) of the given edition that may read and write the
// bench's ProgramData and D:\SQLData. Every folder the benchmark's runs use
// (PROGRAMDATA, XDG_DATA_HOME, TMPDIR, CORVANE_HOST_ROOT) points into the
// scratch folder.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sql/sql_engine.h"
#include "sql/sql_state.h"
#include "winhost/host_fs.h"
#include "winhost/windows_tools.h"

namespace corvane::bench {

// The context the stand-in's library takes to add and change databases.
inline srvsim::SqlSimContext benchSqlHost(const std::filesystem::path& scratch, const std::string& edition) {
  namespace fs = std::filesystem;
  const fs::path host = scratch / "host";
  fs::create_directories(host / "drives" / "C");
  fs::create_directories(host / "drives" / "D" / "SQLData");
  ::setenv("CORVANE_HOST_ROOT", host.c_str(), 1);
  ::setenv("COMPUTERNAME", "SRV01", 1);
  ::setenv("PROGRAMDATA", (scratch / "programdata").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch / "appdata").c_str(), 1);
  ::setenv("TMPDIR", scratch.c_str(), 1);
  std::ofstream(host / "host.json")
      << R"({"computer_name": "SRV01", "user": {"name": "svc", "domain": "SRV01"}, "code_page": 437})";
  const fs::path sqlcmd = HostFs(host).map(windows_tools::kSqlcmdPaths[0]);
  fs::create_directories(sqlcmd.parent_path());
  fs::create_symlink(fs::canonical("/proc/self/exe").parent_path() / "srvsim", sqlcmd);

  srvsim::SqlSimContext ctx;
  ctx.hostRoot = host;
  ctx.computerName = "SRV01";
  srvsim::SimInstance instance;
  instance.name = "MSSQLSERVER";
  instance.edition = edition;
  instance.logins = {srvsim::SqlLogin{"SRV01\\svc", true, "", "us_english"}};
  instance.reach = {(scratch / "programdata").string(), "D:\\SQLData"};
  srvsim::SqlInstanceStore(host, instance.name).create(instance);
  return ctx;
}

}  // namespace corvane::bench
