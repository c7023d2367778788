/*
 * Walks the output line by line, holding the name and state of the block being read. The next
 * SERVICE_NAME line or the end of the output closes a block, and only then does maybeAdd decide
 * whether it is a SQL Server instance, since the state follows the name.
 */
#include "services/sql/sc_service_list.h"

#include <cctype>
#include <optional>

namespace corvane {

namespace {

std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void maybeAdd(std::vector<SqlInstanceInfo>& out, const std::string& name, const std::string& state,
              const std::string& host) {
  const bool running = state == "RUNNING";
  if (name == "MSSQLSERVER") {
    out.push_back(SqlInstanceInfo{"MSSQLSERVER", name, host, running});
  } else if (name.rfind("MSSQL$", 0) == 0 && name.size() > 6) {
    // Drops the six characters of "MSSQL$"; the size check above keeps out an empty instance name.
    const std::string instance = name.substr(6);
    out.push_back(SqlInstanceInfo{instance, name, host + "\\" + instance, running});
  }
}

}  // namespace

std::vector<SqlInstanceInfo> parseScOutput(const std::string& output, const std::string& hostName) {
  std::vector<SqlInstanceInfo> out;
  std::optional<std::string> name;
  std::string state;
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t nl = output.find('\n', start);
    const std::string line = trim(output.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (line.rfind("SERVICE_NAME:", 0) == 0) {
      if (name) maybeAdd(out, *name, state, hostName);
      name = trim(line.substr(13));
      // Without this a block lacking a STATE line would inherit the previous block's state.
      state.clear();
    } else if (line.rfind("STATE", 0) == 0) {
      const std::size_t lastSpace = line.find_last_of(" \t");
      // The last word is the state: "STATE : 4  RUNNING" gives "RUNNING".
      state = upper(lastSpace == std::string::npos ? line : line.substr(lastSpace + 1));
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // No further SERVICE_NAME line closes the last block.
  if (name) maybeAdd(out, *name, state, hostName);
  return out;
}

}  // namespace corvane
