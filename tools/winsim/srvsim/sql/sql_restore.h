#pragma once
// RESTORE FILELISTONLY and RESTORE DATABASE/LOG of the simulated SQL Server.

#include <string>

#include "sql/sql_engine.h"

namespace srvsim {

void runFileListOnly(const SqlSimContext& context, const std::string& instance, const FileListStmt& statement,
                     bool nocount, SqlOutputSink& sink);
void runRestore(const SqlSimContext& context, const std::string& instance, const std::string& login,
                const RestoreStmt& statement, SqlOutputSink& sink);

}  // namespace srvsim
