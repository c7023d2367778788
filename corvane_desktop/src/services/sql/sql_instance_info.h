#pragma once
// One installed SQL Server instance as detection lists it, and whether any
// was found. Plain values; any thread.

#include <string>

namespace corvane {

struct SqlInstanceInfo {
  std::string instanceName;      // "MSSQLSERVER" for the default instance
  std::string serviceName;       // "MSSQLSERVER" or "MSSQL$<name>"
  std::string connectionTarget;  // "<host>" or "<host>\<instanceName>"
  bool running = false;          // the service was RUNNING when listed

  bool isDefaultInstance() const { return instanceName == "MSSQLSERVER"; }
  bool operator==(const SqlInstanceInfo&) const = default;
};

enum class SqlServerStatus { available, notDetected };

}  // namespace corvane
