// `sets list`: every set with a per-type summary, or the database rows as
// JSON with every stored access or secret key masked.
#include <set>

#include "cli/cli_lookup.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/visible_text.h"
#include "common/errors.h"
#include "models/json_reading.h"
#include "services/sync/set_take_over.h"
#include "services/sync/take_over_journal.h"

namespace corvane {

namespace {

constexpr const char* kSecretMask = "********";

// The row form with the destinations' keys replaced by the mask.
Json maskedRow(const BackupSet& set) {
  Json row = set.toJson();
  Json list = Json::array();
  for (const DestinationConfig& d : set.destinations()) {
    Json j = d.toJson();
    if (j.contains("cloud_config") && j["cloud_config"].is_object()) {
      for (const char* key : {"access_key", "secret_key"})
        if (j["cloud_config"].contains(key)) j["cloud_config"][key] = kSecretMask;
    }
    list.push_back(std::move(j));
  }
  row["destinations"] = list.dump();
  return row;
}

// A list under `key` of the type metadata, joined by ", "; empty when
// absent. A value that is not a list of texts is refused (type error).
std::string metaList(const std::optional<Json>& meta, const char* key) {
  if (!meta || !meta->is_object() || !meta->contains(key) || (*meta)[key].is_null()) return "";
  const Json& v = (*meta)[key];
  if (!v.is_array()) throw InvalidArgumentError(key, "expected a list", jsonTypeName(v));
  std::string s;
  for (const Json& e : v) s += (s.empty() ? "" : ", ") + oneLineText(plainText(e));
  return s;
}

std::string joinPaths(const std::vector<std::string>& list) {
  std::string s;
  for (const auto& e : list) s += (s.empty() ? "" : ", ") + oneLineText(e);
  return s;
}

bool metaTrue(const Json& map, const char* key) {
  return map.is_object() && map.contains(key) && map[key].is_boolean() && map[key].get<bool>();
}

// ", AD, IIS, CertSvc, cluster" for the detected System State roles; empty
// when none or no role map.
std::string systemStateRolesSummary(const std::optional<Json>& meta) {
  if (!meta || !meta->is_object() || !meta->contains("roles_detected")) return "";
  const Json& roles = (*meta)["roles_detected"];
  if (!roles.is_object()) return "";
  std::vector<std::string> found;
  if (metaTrue(roles, "active_directory")) found.push_back("AD");
  if (metaTrue(roles, "iis")) found.push_back("IIS");
  if (metaTrue(roles, "certificate_services")) found.push_back("CertSvc");
  if (metaTrue(roles, "hyperv")) found.push_back("cluster");
  return found.empty() ? "" : ", " + joinPaths(found);
}

}  // namespace

int setsListCli(CliContext& ctx) {
  const std::vector<BackupSet> sets = ctx.db().getBackupSets();
  // Take-overs begun here and not settled yet: such a set runs nowhere.
  std::set<std::string> unsettled;
  for (const PendingTakeOver& p : pendingTakeOvers(ctx.db())) unsettled.insert(p.setId);
  const std::vector<LocalDb::UnreadableSetRow> damaged = ctx.db().unreadableSets();
  if (ctx.json()) {
    Json list = Json::array();
    for (const BackupSet& s : sets) {
      Json row = maskedRow(s);
      if (unsettled.count(s.id())) row["take_over_unsettled"] = true;
      list.push_back(std::move(row));
    }
    Json unreadable = Json::array();
    for (const auto& d : damaged) {
      unreadable.push_back(Json{{"id", d.id}, {"name", d.name}, {"detail", d.detail}, {"listed", !d.skipped}});
    }
    output(ctx, Json{{"sets", list}, {"unreadable_sets", unreadable}});
    return 0;
  }
  std::ostream& out = ctx.out();
  // A damaged row is named, never hidden: the set is listed without what
  // could not be read, or, when even that fails, named here alone.
  for (const auto& d : damaged) {
    out << "⚠ Backup set \"" << oneLineText(d.name) << "\" (id " << oneLineText(d.id) << ") "
        << (d.skipped ? "cannot be read: " : "is listed without what cannot be read: ") << oneLineText(d.detail)
        << '\n';
  }
  if (!damaged.empty()) out << '\n';
  if (sets.empty() && damaged.empty()) {
    out << "No backup sets configured. Use the GUI to create one.\n";
    return 0;
  }
  for (const BackupSet& s : sets) {
    const auto& meta = s.typeMetadata();
    // A set's name may have come from the account service (a synchronised set).
    out << visibleText(s.name(), LineFeeds::escape) << " (" << (s.enabled() ? "active" : "disabled") << ")\n";
    out << "  Type:        " << backupTypeLabel(s.backupType()) << '\n';
    if (unsettled.count(s.id())) out << "  Take-over:   " << unsettledTakeOverText() << '\n';
    out << "  Schedule:    " << oneLineText(s.scheduleType())
        << (s.scheduleTime() ? " at " + oneLineText(*s.scheduleTime()) : "") << '\n';
    for (std::size_t i = 0; i < s.destinations().size(); ++i) {
      const DestinationConfig& d = s.destinations()[i];
      out << (i == 0 ? "  Destinations: " : std::string(16, ' ')) << destinationLabel(d.destination())
          << pathSuffix(d) << '\n';
    }
    out << "  VSS:         " << (s.vssEnabled() ? "enabled" : "disabled") << '\n';
    out << "  Email:       "
        << (!s.emailNotification() ? "off" : s.emailOnlyOnFailure() ? "only on warnings/failures" : "every run")
        << '\n';
    const std::string& type = s.backupType();
    if (type == "hyperv") {
      out << "  VMs:         " << metaList(meta, "vm_names") << '\n';
    } else if (type == "sql") {
      const Json m = meta && meta->is_object() ? *meta : Json::object();
      const std::string target = m.contains("connection_target") && m["connection_target"].is_string()
                                     ? m["connection_target"].get<std::string>()
                                     : "(unset)";
      out << "  Instance:    " << oneLineText(target) << '\n';
      out << "  Databases:   " << (metaTrue(m, "all_user_databases") ? "all user DBs" : metaList(meta, "databases"))
          << '\n';
      out << "  Backup type: "
          << (m.contains("sql_backup_type") && m["sql_backup_type"].is_string()
                  ? oneLineText(m["sql_backup_type"].get<std::string>())
                  : "full")
          << '\n';
    } else if (type == "sysstate") {
      out << "  Components:  boot, registry, system files, COM+" << systemStateRolesSummary(meta) << '\n';
    } else if (type == "bmr") {
      out << "  Volumes:     " << metaList(meta, "volumes") << '\n';
    } else {
      out << "  CDP:         " << (s.cdpEnabled() ? "enabled" : "disabled") << '\n';
      out << "  Folders:     " << joinPaths(s.includePaths()) << '\n';
      out << "  Excludes:    " << joinPaths(s.excludePatterns()) << '\n';
    }
    if (s.totalSizeBytes() < 1) {
      out << "  Size:        Not scanned yet\n";
    } else {
      const char* unit = type == "hyperv" ? "VMs" : type == "bmr" ? "volumes" : "files";
      out << "  Size:        " << fixed(static_cast<double>(s.totalSizeBytes()) / 1073741824.0, 2) << " GB ("
          << s.fileCount() << ' ' << unit << ")\n";
    }
    out << '\n';
  }
  return 0;
}

}  // namespace corvane
