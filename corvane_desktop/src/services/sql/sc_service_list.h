#pragma once
// Reading the service list that "sc.exe query state= all type= service"
// prints: one block per service, a "SERVICE_NAME: <name>" line followed by
// a "STATE : <n>  <WORD>" line among others. Pure; any thread.

#include <string>
#include <vector>

#include "services/sql/sql_instance_info.h"

namespace corvane {

// The SQL Server instances of the list, in its order: "MSSQLSERVER" (target
// the host name) and "MSSQL$<name>" (target "<host>\<name>"); every other
// service is passed over. A block without a STATE line is not running.
// Lines may end in "\r\n"; both prefixes are matched case-sensitively.
std::vector<SqlInstanceInfo> parseScOutput(const std::string& output, const std::string& hostName);

}  // namespace corvane
