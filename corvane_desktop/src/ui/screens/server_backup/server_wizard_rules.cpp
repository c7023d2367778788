/*
 * Turns the choices made in the server wizards into suggested names, display lines and the JSON
 * metadata stored with a set. The functions work from their arguments alone; the only lasting data
 * are two constant Hyper-V tables, built on first use. The metadata keys are a stored format:
 * staleVmInfo reads vm_ids and vm_names back, so a renamed key would lose its meaning for sets
 * already saved.
 */
#include "ui/screens/server_backup/server_wizard_rules.h"

#include <QtCore/QChar>

namespace corvane::ui {

// Units step by 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1'048'576 gives "1.0 MB".
// Megabytes come last, as what the other three tests leave over.
QString wizardBytes(std::int64_t bytes) {
  if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
  if (bytes < 1'048'576) return QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KB");
  if (bytes >= 1'073'741'824) return QString::number(bytes / 1'073'741'824.0, 'f', 1) + QStringLiteral(" GB");
  return QString::number(bytes / 1'048'576.0, 'f', 1) + QStringLiteral(" MB");
}

// A name of nothing but spaces counts as not typed.
QString chosenSetName(const QString& typed, const QString& suggested) {
  const QString trimmed = typed.trimmed();
  return trimmed.isEmpty() ? suggested : trimmed;
}

// ---- SQL Server

QStringList sqlDatabaseList(const QString& text) {
  QStringList out;
  // "a, , b" gives a and b: blank pieces are dropped, while order and duplicates stay as typed.
  for (const QString& piece : text.split(QLatin1Char(','))) {
    const QString name = piece.trimmed();
    if (!name.isEmpty()) out << name;
  }
  return out;
}

// Names the single database when just one is chosen, otherwise the count: "SQL <instance> — Sales
// (full)" or "SQL <instance> — 3 DBs (full)". `allDatabases` wins over the list, and an empty list
// reads "0 DBs".
QString sqlSuggestedName(const std::optional<SqlInstanceInfo>& instance, bool allDatabases,
                         const QStringList& databases, const QString& backupType) {
  if (!instance) return QStringLiteral("SQL Server backup");
  QString what;
  if (allDatabases)
    what = QStringLiteral("all DBs");
  else if (databases.size() == 1)
    what = databases.front();
  else
    what = QStringLiteral("%1 DBs").arg(databases.size());
  return QStringLiteral("SQL %1 — %2 (%3)").arg(QString::fromStdString(instance->instanceName), what, backupType);
}

// Anything but "differential" and "log" is labelled Full, an unknown value included.
QString sqlBackupTypeLabel(const QString& backupType) {
  if (backupType == QLatin1String("differential")) return QStringLiteral("Differential");
  if (backupType == QLatin1String("log")) return QStringLiteral("Transaction log");
  return QStringLiteral("Full");
}

// Built from the connection target alone, so two logins for the same target share one id.
// sqlMetadata takes the id from here; code that stores the login has to use the same id.
std::string sqlCredentialId(const SqlInstanceInfo& instance) { return "sql:" + instance.connectionTarget; }

Json sqlMetadata(const SqlInstanceInfo& instance, const QString& authMode, bool allDatabases,
                 const QStringList& databases, const QString& backupType) {
  Json m = Json::object();
  m["instance_name"] = instance.instanceName;
  m["service_name"] = instance.serviceName;
  m["connection_target"] = instance.connectionTarget;
  m["auth_mode"] = authMode.toStdString();
  // Only the id of the login is written, never the login itself, and only for the "sql" mode. With
  // another mode the key is absent.
  if (authMode == QLatin1String("sql")) m["credential_id"] = sqlCredentialId(instance);
  m["all_user_databases"] = allDatabases;
  // The key is written in either case: an empty array goes with all_user_databases, so names still
  // left in the list are not stored.
  Json names = Json::array();
  if (!allDatabases)
    for (const QString& d : databases) names.push_back(d.toStdString());
  m["databases"] = names;
  m["sql_backup_type"] = backupType.toStdString();
  return m;
}

// Picks one line to show: stderr if it holds any text, else stdout, and of that the first line
// that is not blank. Trimming also removes the carriage return of Windows line ends. With no text
// at all the exit code is shown instead.
QString sqlTestFailureText(int exitCode, const std::string& out, const std::string& err) {
  const QString e = QString::fromStdString(err).trimmed();
  const QString source = !e.isEmpty() ? e : QString::fromStdString(out).trimmed();
  QString message;
  for (const QString& line : source.split(QLatin1Char('\n'))) {
    if (!line.trimmed().isEmpty()) {
      message = line.trimmed();
      break;
    }
  }
  if (message.isEmpty()) return QStringLiteral("sqlcmd exit %1").arg(exitCode);
  // A text of 250 characters becomes its first 200 and an ellipsis, 201 in all.
  if (message.size() > 200) message = message.left(200) + QStringLiteral("…");
  return message;
}

// ---- Hyper-V

const std::vector<HypervPreset>& hypervPresets() {
  // Static, so the pointers hypervPreset returns into this table stay valid as long as the program
  // runs. The ids must match those in hypervPresetRows.
  static const std::vector<HypervPreset> presets{
      {QStringLiteral("conservative"), WizardSchedule{.type = "weekly", .time = "02:00", .dayOfWeek = 7}, 7,
       QStringLiteral("weekly"), QStringLiteral("daily")},
      {QStringLiteral("standard"), WizardSchedule{.type = "weekly", .time = "02:00", .dayOfWeek = 7}, 28,
       QStringLiteral("weekly"), QStringLiteral("6h")},
      {QStringLiteral("aggressive"), WizardSchedule{.type = "daily", .time = "02:00"}, 24, QStringLiteral("daily"),
       QStringLiteral("hourly")},
  };
  return presets;
}

// Returns null for "custom", which has a row to choose but no preset behind it, and for an unknown
// id. Callers must check for it.
const HypervPreset* hypervPreset(const QString& id) {
  for (const auto& p : hypervPresets())
    if (p.id == id) return &p;
  return nullptr;
}

const std::vector<HypervPresetRow>& hypervPresetRows() {
  // The texts say what runs: each preset's schedule, one incremental a run
  // and a new full every 7 runs (the runner's chain cap); the stored chain
  // length is read by nothing.
  static const std::vector<HypervPresetRow> rows{
      {QStringLiteral("conservative"), QStringLiteral("Conservative"), QStringLiteral("RPO 7 days"),
       QStringLiteral("Runs weekly (Sunday 02:00): an incremental each run, a new full every 7 runs. Synthetic full "
                      "ON.")},
      {QStringLiteral("standard"), QStringLiteral("Standard (recommended)"), QStringLiteral("RPO 7 days"),
       QStringLiteral("Runs weekly (Sunday 02:00): an incremental each run, a new full every 7 runs. Synthetic full "
                      "ON.")},
      {QStringLiteral("aggressive"), QStringLiteral("Aggressive"), QStringLiteral("RPO 24 h"),
       QStringLiteral("Runs daily (02:00): an incremental each run, a new full every 7 runs. Synthetic full ON.")},
      {QStringLiteral("custom"), QStringLiteral("Custom"), QStringLiteral("RPO —"),
       QStringLiteral("Configure every field manually using the schedule + backup-type controls below.")},
  };
  return rows;
}

Json hypervMetadata(const HypervChoices& c) {
  Json ids = Json::array();
  Json names = Json::array();
  // Ids and names are filled in one loop, so equal positions mean the same machine; staleVmInfo
  // relies on that to name the missing ones.
  for (const auto& vm : c.selected) {
    ids.push_back(vm.id);
    names.push_back(vm.name);
  }
  const HypervPreset* preset = hypervPreset(c.preset);
  Json m = Json::object();
  m["vm_ids"] = ids;
  m["vm_names"] = names;
  m["application_aware"] = c.applicationAware;
  m["retain_versions"] = c.retainVersions;
  m["backup_kind_schedule"] = c.backupKind.toStdString();
  // Without a preset the intervals are stored as "weekly" and "daily", whatever schedule the user
  // set by hand.
  m["full_interval"] = preset ? preset->fullInterval.toStdString() : std::string("weekly");
  m["incremental_interval"] = preset ? preset->incrementalInterval.toStdString() : std::string("daily");
  m["synthetic_full_on_chain_cap"] = c.syntheticFull;
  // Written as JSON null for a custom choice, so the key is present either way; chain_length below
  // is left out when it has no value.
  m["hyperv_rpo_preset"] = preset ? Json(c.preset.toStdString()) : Json(nullptr);
  if (c.chainLength) m["chain_length"] = *c.chainLength;
  return m;
}

QString hypervSuggestedName(const std::vector<HypervVmInfo>& selected) {
  if (selected.empty()) return QStringLiteral("Hyper-V VMs");
  if (selected.size() == 1) return QStringLiteral("Hyper-V: ") + QString::fromStdString(selected.front().name);
  return QStringLiteral("Hyper-V: %1 VMs").arg(selected.size());
}

// Gives, for example, "Gen 2 · 4 vCPU · 8192 MB RAM · 1 disk · 127.0 GB". %5 is the plural ending:
// empty for exactly one disk, "s" otherwise, zero included.
QString hypervVmLine(const HypervVmInfo& vm) {
  const auto disks = vm.disks.size();
  return QStringLiteral("Gen %1 · %2 vCPU · %3 MB RAM · %4 disk%5 · %6")
      .arg(vm.generation)
      .arg(vm.processorCount)
      .arg(vm.memoryMb)
      .arg(disks)
      .arg(disks == 1 ? QString() : QStringLiteral("s"))
      .arg(wizardBytes(vm.totalDiskBytes()));
}

// ---- Bare metal

bool bmrRequired(const BmrVolume& volume) { return volume.isSystem || volume.isCritical; }

QString bmrVolumeLine(const BmrVolume& volume) {
  return QStringLiteral("%1 used of %2").arg(wizardBytes(volume.sizeBytes - volume.freeBytes),
                                             wizardBytes(volume.sizeBytes));
}

// critical_volumes is always a subset of volumes, as both come from `selected`. A required volume
// missing from the selection is not added here.
Json bmrMetadata(const std::vector<BmrVolume>& selected) {
  Json volumes = Json::array();
  Json critical = Json::array();
  for (const auto& v : selected) {
    volumes.push_back(v.drive);
    if (bmrRequired(v)) critical.push_back(v.drive);
  }
  Json m = Json::object();
  m["volumes"] = volumes;
  m["critical_volumes"] = critical;
  m["image_format"] = "wbadmin_vhdx";
  return m;
}

// Returns the reason for the first destination that lies on a selected volume, or nothing when
// none does. Only local and network PC destinations with a path are looked at. For "d:\backups"
// the drive is "D:", which matches a selected volume "D:" or "d:".
std::optional<QString> bmrDestinationRefusal(const std::vector<DestinationConfig>& destinations,
                                             const std::vector<BmrVolume>& selected) {
  for (const auto& d : destinations) {
    if (d.destination() != BackupDestination::localPc && d.destination() != BackupDestination::networkPc) continue;
    if (!d.localPath()) continue;
    const QString path = QString::fromStdString(*d.localPath()).trimmed();
    // The size test comes first, so that path[1] is never read from a shorter path.
    if (path.size() < 2 || path[1] != QLatin1Char(':')) continue;  // a share is not on a local volume
    const QString drive = path.left(2).toUpper();
    for (const auto& v : selected) {
      // The whole text is compared, so a volume's drive must be letter and colon: "D:\" would not
      // match "D:".
      if (QString::fromStdString(v.drive).toUpper() == drive)
        return QStringLiteral("%1 is on %2, which the image holds: each image would carry the earlier backups. Choose "
                              "a folder on a volume outside the image.")
            .arg(path, drive);
    }
  }
  return std::nullopt;
}

// ---- System State

std::vector<SystemStateComponent> systemStateComponents(const SystemStateRoles& r) {
  // The last value of a row tells whether the component is present: the first four are on every
  // machine, the others follow the roles found. The "dns" of the last row is an icon name and has
  // nothing to do with r.dns.
  return {
      {QStringLiteral("memory"), QStringLiteral("Boot files"), QStringLiteral("BOOTMGR, BCD, EFI partition contents."),
       true},
      {QStringLiteral("settings"), QStringLiteral("Registry"), QStringLiteral("HKLM hives + per-user defaults."), true},
      {QStringLiteral("folder"), QStringLiteral("System files"),
       QStringLiteral("Windows directory protected by Windows File Protection."), true},
      {QStringLiteral("extension"), QStringLiteral("COM+ class registration database"),
       QStringLiteral("Component services + clustering metadata."), true},
      {QStringLiteral("people"), QStringLiteral("Active Directory database"),
       QStringLiteral("NTDS.dit + SYSVOL — captured automatically on DCs."), r.activeDirectory},
      {QStringLiteral("public"), QStringLiteral("IIS metabase"), QStringLiteral("applicationHost.config + app pool config."),
       r.iis},
      {QStringLiteral("verified_user"), QStringLiteral("Certificate Services database"),
       QStringLiteral("CA database, issued certificates, CRLs."), r.certificateServices},
      // Shown when the Hyper-V role (vmms) is installed, so it names that role.
      {QStringLiteral("dns"), QStringLiteral("Hyper-V host configuration"),
       QStringLiteral("Host settings of the Hyper-V role, captured with the registry."), r.hyperv},
  };
}

// With no roles the line is "Boot, Registry, System, COM+"; each role found adds its word after
// these, in the order of the rows above.
QString systemStateSummary(const SystemStateRoles& r) {
  QStringList words{QStringLiteral("Boot"), QStringLiteral("Registry"), QStringLiteral("System"), QStringLiteral("COM+")};
  if (r.activeDirectory) words << QStringLiteral("AD");
  if (r.iis) words << QStringLiteral("IIS");
  if (r.certificateServices) words << QStringLiteral("CertSvc");
  if (r.hyperv) words << QStringLiteral("Hyper-V");
  return words.join(QStringLiteral(", "));
}

Json systemStateMetadata(const SystemStateRoles& r) {
  // Every role is written, false ones too, so a reader can tell "not found" from "not recorded".
  // r.dns is stored here although neither the component rows nor the summary show it.
  Json roles = Json::object();
  roles["active_directory"] = r.activeDirectory;
  roles["iis"] = r.iis;
  roles["certificate_services"] = r.certificateServices;
  roles["dns"] = r.dns;
  roles["hyperv"] = r.hyperv;
  Json m = Json::object();
  m["roles_detected"] = roles;
  return m;
}

}  // namespace corvane::ui
