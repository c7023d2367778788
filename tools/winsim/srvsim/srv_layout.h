#pragma once
// What the SQL Server and Windows Server Backup family adds to a new
// simulated host, shared by the SrvSimHost fixture and `winsim init`:
// srvsim linked as sqlcmd (the first fixed SQLCMD.EXE path), wbadmin.exe,
// vssadmin.exe, where.exe, powershell.exe, sc.exe and shutdown.exe; a host named SRV01
// whose console code page is 437; volume E (Backup) beside C and D; the
// MSSQLSERVER service; and a default instance MSSQLSERVER (Standard) with
// a Windows login for the service account and the SQL login backup_op,
// whose service reaches the machine folder (<root>/programdata) and
// D:\SQLData but not the user's temporary folder.

#include <string>

#include "core/host_layout.h"

namespace srvsim {

inline constexpr const char* kSrvComputer = "SRV01";
inline constexpr const char* kSrvSqlLogin = "backup_op";
inline constexpr const char* kSrvSqlPassword = "pa$$ word'\"";

winsim::HostProgram srvProgram(const std::string& binary);
void shapeSrvHost(winsim::Json& host);
void seedSrv(const winsim::SimRoot& root);
// Adds an instance with the logins and reach above.
void addSrvInstance(const winsim::SimRoot& root, const std::string& name, const std::string& edition,
                    int timeZoneMinutes = 0);

}  // namespace srvsim
