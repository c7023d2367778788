#include "sql/sql_restore.h"

#include "sql/bak_format.h"
#include "sql/host_paths.h"

namespace srvsim {

namespace {

Json openBackupHeader(const SqlSimContext& ctx, const SimInstance& in, const std::string& device) {
  bool reach = false;
  for (const std::string& p : in.reach) reach = reach || pathWithin(device, p);
  if (!reach) {
    throw SqlError(3201, 16, 2, "Cannot open backup device '" + device + "'. Operating system error 5(Access is denied.).");
  }
  const auto path = mapHostPath(ctx.hostRoot, device);
  if (!std::filesystem::exists(path)) {
    throw SqlError(3201, 16, 2,
                   "Cannot open backup device '" + device +
                       "'. Operating system error 2(The system cannot find the file specified.).");
  }
  try {
    return readBakHeader(path);
  } catch (const std::exception&) {
    throw SqlError(3241, 16, 0,
                   "The media family on device '" + device +
                       "' is incorrectly formed. SQL Server cannot process this media family.");
  }
}

}  // namespace

void runFileListOnly(const SqlSimContext& ctx, const std::string& instance, const FileListStmt& s, bool nocount,
                     SqlOutputSink& sink) {
  const SimInstance in = SqlInstanceStore(ctx.hostRoot, instance).read();
  Json header;
  try {
    header = openBackupHeader(ctx, in, s.device);
  } catch (const SqlError& e) {
    sink.error(e);
    throw SqlError(3013, 16, 1, "RESTORE FILELIST is terminating abnormally.");
  }
  ResultSet rs{{"LogicalName", "PhysicalName", "Type", "FileGroupName", "Size"}, {128, 260, 1, 128, 20}, {}};
  for (const Json& f : header.value("files", Json::array())) {
    const std::string type = f.value("type", "D");
    rs.rows.push_back({f.value("logical", ""), f.value("physical", ""), type,
                       type == "D" ? std::optional<std::string>("PRIMARY") : std::nullopt,
                       std::to_string(f.value("size", std::int64_t{0}))});
  }
  sink.resultSet(rs, nocount);
}

void runRestore(const SqlSimContext&, const std::string&, const std::string&, const RestoreStmt& s, SqlOutputSink&) {
  throw SqlError(3013, 16, 1, std::string(s.log ? "RESTORE LOG" : "RESTORE DATABASE") + " is terminating abnormally.");
}

}  // namespace srvsim
