#pragma once
// The fixed paths of the Windows tools the agent starts. Tools are always
// started by these absolute paths (never through a shell or the search path);
// on Linux they are mapped through HostFs to the simulated host.

namespace corvane::windows_tools {

inline constexpr const char* kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
inline constexpr const char* kSc = "C:\\Windows\\System32\\sc.exe";
inline constexpr const char* kReg = "C:\\Windows\\System32\\reg.exe";
inline constexpr const char* kDiskshadow = "C:\\Windows\\System32\\diskshadow.exe";
inline constexpr const char* kWhere = "C:\\Windows\\System32\\where.exe";
inline constexpr const char* kWbadmin = "C:\\Windows\\System32\\wbadmin.exe";
inline constexpr const char* kVssadmin = "C:\\Windows\\System32\\vssadmin.exe";
inline constexpr const char* kShutdown = "C:\\Windows\\System32\\shutdown.exe";
inline constexpr const char* kRundll32 = "C:\\Windows\\System32\\rundll32.exe";

// The SQLCMD.EXE locations, in the order they are tried.
inline constexpr const char* kSqlcmdPaths[] = {
    "C:\\Program Files\\Microsoft SQL Server\\Client SDK\\ODBC\\170\\Tools\\Binn\\SQLCMD.EXE",
    "C:\\Program Files\\Microsoft SQL Server\\110\\Tools\\Binn\\SQLCMD.EXE",
    "C:\\Program Files\\Microsoft SQL Server\\130\\Tools\\Binn\\SQLCMD.EXE",
    "C:\\Program Files (x86)\\Microsoft SQL Server\\Client SDK\\ODBC\\170\\Tools\\Binn\\SQLCMD.EXE",
};

// The arguments PowerShell is started with, before the script text.
inline constexpr const char* kPowerShellArgs[] = {"-NoProfile", "-NonInteractive", "-Command"};

}  // namespace corvane::windows_tools
