#pragma once
// The stand-in's sqlcmd: Microsoft's command-line front end as the agent
// meets it, over the simulated SQL Server.
//  - Options: -S -E -U -P -x -X -f -b -h -W -s -Q -q -v -d -r -t -l -N -C;
//    an unknown one gets sqlcmd's usage error.
//  - -S must name this computer (its name, ".", "(local)" or "localhost",
//    optionally "\<instance>" and ",<port>") and a running instance; -E logs
//    in as the host's user identity, -U as a SQL login whose password comes
//    from -P, SQLCMDPASSWORD or a "Password:" prompt on standard input.
//  - $(name) in the query is replaced from -v and the environment unless -x;
//    SQLCMDINI names a script that runs first unless -X.
//  - Rows: "-h -1" drops the header, -W trims trailing blanks, -s sets the
//    separator, "(n rows affected)" unless NOCOUNT is on; messages and
//    "Msg <n>, Level <l>, State <s>, Server <host>, Line 1" errors go to
//    standard output (standard error with -r1); -b makes an error exit 1.
//  - Output is in the console code page unless -f 65001 (or o:65001).

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql/sql_engine.h"

namespace srvsim {

struct SqlcmdHost {
  std::string computerName = "SRV01";
  std::string userIdentity = "SRV01\\Administrator";  // the identity -E logs in as
  int consoleCodePage = 437;
};

struct SqlcmdCall {
  std::vector<std::string> args;             // after argv[0]
  std::map<std::string, std::string> env;    // the process environment
  int stdinFd = 0;
  bool stdinBlockKnob = false;               // read standard input to its end first
};

struct SqlcmdOutcome {
  int exitCode = 0;
  std::string out;  // bytes for standard output (already in the output code page)
  std::string err;
  Json journal = Json::object();  // what the journal line adds for this call
};

SqlcmdOutcome runSqlcmd(const SqlSimContext& context, const SqlcmdHost& host, const SqlcmdCall& call);

// UTF-8 text in a Windows code page (437, 850, 1252, ...); characters the
// page lacks become "?". 65001 returns the text unchanged.
std::string encodeForCodePage(const std::string& utf8, int codePage);

}  // namespace srvsim
