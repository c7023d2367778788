// The server wizards' and the Server Backup tab's pure rules: each wizard's
// type metadata as JSON (key order included), suggested names, byte texts,
// a failed connection test's message, the refusal of a bare-metal
// destination inside the image, the System State rows, the stale-VM check
// and the card widths.
#include <gtest/gtest.h>

#include "ui/screens/server_backup/server_tab_rules.h"
#include "ui/screens/server_backup/server_wizard_rules.h"

namespace corvane::ui {
namespace {

// The default instance is reached by the bare host name, so its target has no backslash; the named
// instance in the next test is reached as host, backslash, instance.
const SqlInstanceInfo kDefault{"MSSQLSERVER", "MSSQLSERVER", "SRV01", true};

TEST(ServerWizardRulesTest, SqlMetadataInKeyOrder) {
  // With all databases chosen, the passed list is dropped: "ignored" goes in and "databases" comes
  // out as an empty array. Windows authentication leaves the credential_id key out altogether
  // instead of writing null.
  EXPECT_EQ(sqlMetadata(kDefault, "windows", true, {"ignored"}, "full").dump(),
            R"({"instance_name":"MSSQLSERVER","service_name":"MSSQLSERVER","connection_target":"SRV01",)"
            R"("auth_mode":"windows","all_user_databases":true,"databases":[],"sql_backup_type":"full"})");
  const SqlInstanceInfo named{"SQLEXPRESS", "MSSQL$SQLEXPRESS", "SRV01\\SQLEXPRESS", false};
  // A SQL login adds credential_id between auth_mode and all_user_databases. The target holds a
  // single backslash; dump() escapes it to two, which the raw string shows as they are. The
  // databases keep the order they were given in.
  EXPECT_EQ(sqlMetadata(named, "sql", false, {"Sales", "HR"}, "log").dump(),
            R"({"instance_name":"SQLEXPRESS","service_name":"MSSQL$SQLEXPRESS","connection_target":"SRV01\\SQLEXPRESS",)"
            R"("auth_mode":"sql","credential_id":"sql:SRV01\\SQLEXPRESS","all_user_databases":false,)"
            R"("databases":["Sales","HR"],"sql_backup_type":"log"})");
}

TEST(ServerWizardRulesTest, SqlNamesAndDatabaseLists) {
  // The text splits into " a ", " ", "b" and ""; trimming leaves two blanks, which are dropped, so
  // a stray or trailing comma never makes a database without a name.
  const QStringList dbs = sqlDatabaseList(QStringLiteral(" a , ,b,"));
  EXPECT_EQ(dbs, (QStringList{"a", "b"}));
  EXPECT_EQ(sqlSuggestedName(kDefault, false, dbs, "full"), "SQL MSSQLSERVER — 2 DBs (full)");
  // The all-databases flag wins over the list: the same two names that gave "2 DBs" above are not
  // counted here.
  EXPECT_EQ(sqlSuggestedName(kDefault, true, dbs, "full"), "SQL MSSQLSERVER — all DBs (full)");
  EXPECT_EQ(sqlSuggestedName(kDefault, false, {"Sales"}, "log"), "SQL MSSQLSERVER — Sales (log)");
  EXPECT_EQ(sqlSuggestedName(std::nullopt, true, {}, "full"), "SQL Server backup");
  EXPECT_EQ(chosenSetName(QStringLiteral("   "), QStringLiteral("Suggested")), "Suggested");
  EXPECT_EQ(chosenSetName(QStringLiteral(" Nightly "), QStringLiteral("Suggested")), "Nightly");
}

TEST(ServerWizardRulesTest, FailedTestMessages) {
  struct Case {
    int exit;
    std::string out, err;
    QString message;
  };
  const std::string longLine(300, 'x');
  // In order: blank lines before the first real line of standard error are skipped; a blank
  // standard error falls back to standard output; with both empty only the exit code is left; and
  // 300 characters become 200 plus the ellipsis, 201 in all.
  const Case cases[] = {
      {1, "", "\n  \nLogin failed for user 'sa'.\nmore", "Login failed for user 'sa'."},
      {1, "Msg 18456\nsecond", "  ", "Msg 18456"},
      {1, "", "", "sqlcmd exit 1"},
      {1, longLine, "", QString(200, QLatin1Char('x')) + QStringLiteral("…")},
  };
  for (const Case& c : cases) EXPECT_EQ(sqlTestFailureText(c.exit, c.out, c.err), c.message);
}

TEST(ServerWizardRulesTest, HypervMetadataPerPreset) {
  HypervVmInfo web{.id = "a-1", .name = "Web", .state = "Running"};
  // The two disks add up to 1536 bytes, which the VM line below shows as 1.5 KB.
  web.disks = {HypervDiskInfo{.sizeBytes = 1024}, HypervDiskInfo{.sizeBytes = 512}};
  HypervChoices standard;
  standard.selected = {web};
  EXPECT_EQ(hypervMetadata(standard).dump(),
            R"({"vm_ids":["a-1"],"vm_names":["Web"],"application_aware":true,"retain_versions":30,)"
            R"("backup_kind_schedule":"incremental_chain","full_interval":"weekly","incremental_interval":"6h",)"
            R"("synthetic_full_on_chain_cap":true,"hyperv_rpo_preset":"standard","chain_length":28})");
  // A preset id outside the list is saved as null, and an empty chain length leaves its key out.
  // The intervals then no longer come from a preset: the incremental one changes from "6h" to
  // "daily".
  HypervChoices custom = standard;
  custom.preset = "custom";
  custom.chainLength.reset();
  custom.backupKind = "full_only";
  EXPECT_EQ(hypervMetadata(custom).dump(),
            R"({"vm_ids":["a-1"],"vm_names":["Web"],"application_aware":true,"retain_versions":30,)"
            R"("backup_kind_schedule":"full_only","full_interval":"weekly","incremental_interval":"daily",)"
            R"("synthetic_full_on_chain_cap":true,"hyperv_rpo_preset":null})");
  EXPECT_EQ(hypervPreset("aggressive")->schedule.summary(), "Every day at 02:00");
  EXPECT_EQ(hypervVmLine(web), "Gen 2 · 0 vCPU · 0 MB RAM · 2 disks · 1.5 KB");
  // The count is of entries, not of distinct ids, so the same VM given twice counts as two.
  EXPECT_EQ(hypervSuggestedName({web, web}), "Hyper-V: 2 VMs");
}

TEST(ServerWizardRulesTest, BareMetalVolumesAndRefusal) {
  // Used space is size less free: 300,000,000,000 bytes divided by 1024 three times is 279.4, and
  // the full 500,000,000,000 gives 465.7.
  const BmrVolume c{.drive = "C:", .label = "OS", .sizeBytes = 500'000'000'000, .freeBytes = 200'000'000'000,
                    .isSystem = true, .isCritical = true};
  const BmrVolume d{.drive = "D:", .label = "", .sizeBytes = 2048, .freeBytes = 1024};
  EXPECT_EQ(bmrVolumeLine(c), "279.4 GB used of 465.7 GB");
  EXPECT_EQ(bmrMetadata({c, d}).dump(),
            R"({"volumes":["C:","D:"],"critical_volumes":["C:"],"image_format":"wbadmin_vhdx"})");
  // The drive is matched without regard to case, as "d:" hits the volume "D:". The search for "D:"
  // below is case-sensitive, so it is met by the volume's own drive name and not by the typed
  // path.
  const auto refusal = bmrDestinationRefusal({DestinationConfig(BackupDestination::localPc, "d:\\Backups")}, {c, d});
  ASSERT_TRUE(refusal.has_value());
  EXPECT_TRUE(refusal->contains(QStringLiteral("D:")));
  EXPECT_FALSE(bmrDestinationRefusal({DestinationConfig(BackupDestination::localPc, "E:\\B")}, {c, d}).has_value());
  // A UNC path has no drive letter to compare with the image's volumes, so it is not refused.
  EXPECT_FALSE(bmrDestinationRefusal({DestinationConfig(BackupDestination::networkPc, "\\\\nas\\b")}, {c}).has_value());
}

TEST(ServerWizardRulesTest, SystemStateOnADomainControllerWithDns) {
  // DNS is recorded in the metadata but has no word in the summary, which names only AD here.
  const SystemStateRoles dc{.activeDirectory = true, .dns = true};
  EXPECT_EQ(systemStateSummary(dc), "Boot, Registry, System, COM+, AD");
  EXPECT_EQ(systemStateMetadata(dc).dump(),
            R"({"roles_detected":{"active_directory":true,"iis":false,"certificate_services":false,"dns":true,)"
            R"("hyperv":false}})");
  const auto rows = systemStateComponents(dc);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_TRUE(rows[4].included);
  EXPECT_FALSE(rows[7].included);
  EXPECT_EQ(rows[7].title, "Hyper-V host configuration");
  EXPECT_EQ(systemStateSummary({.hyperv = true}), "Boot, Registry, System, COM+, Hyper-V");
}

// Ids and names are passed separately so that a test can give lists of different lengths.
BackupSet hypervSet(Json ids, Json names) {
  Json m = Json::object();
  m["vm_ids"] = std::move(ids);
  m["vm_names"] = std::move(names);
  return BackupSet({.id = "1", .name = "VMs", .backupType = "hyperv", .typeMetadata = m});
}

TEST(ServerTabRulesTest, StaleVmChipAndTooltip) {
  const std::vector<HypervVmInfo> host{{.id = "b"}};
  // The host knows only "b", so "a" and "c" are missing. Names are paired with ids by position;
  // "c" has no third name and is shown as <unknown>.
  const auto some = staleVmInfo(hypervSet({"a", "b", "c"}, {"A", "B"}), host);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->chip, "2 of 3 VMs missing");
  EXPECT_TRUE(some->tooltip.contains(QStringLiteral("  • A (id a)\n  • <unknown> (id c)\n\nFix:")));
  EXPECT_EQ(staleVmInfo(hypervSet({"x"}, {"X"}), host)->chip, "VM not found");
  // An empty host list gives no chip even though "a" is not in it: without a list nothing can be
  // called missing.
  EXPECT_FALSE(staleVmInfo(hypervSet({"a"}, {"A"}), {}).has_value());
  EXPECT_FALSE(staleVmInfo(hypervSet({"b"}, {"B"}), host).has_value());
  EXPECT_FALSE(staleVmInfo(hypervSet(Json::array(), Json::array()), host).has_value());
}

TEST(ServerTabRulesTest, SummaryAndCardWidths) {
  const BackupSet sql({.id = "2", .name = "DB", .backupType = "sql", .scheduleType = "daily", .scheduleTime = "01:00"});
  EXPECT_EQ(serverSetSummary(sql, QDateTime::currentDateTime()), "SQL Server · daily @ 01:00 · Never run");
  const BackupSet bmr({.id = "3", .name = "Img", .backupType = "bmr", .scheduleType = "manual"});
  EXPECT_EQ(serverSetSummary(bmr, QDateTime::currentDateTime()), "Bare-Metal Recovery · manual · Never run");
  // The layout changes above 700: 701 gives a card of 342, while 700 gives a single width capped
  // at 560. Below the cap the card takes the width it has, but not less than 280.
  EXPECT_EQ(serverCardWidth(701), 342);
  EXPECT_EQ(serverCardWidth(700), 560);
  EXPECT_EQ(serverCardWidth(300), 300);
  EXPECT_EQ(serverCardWidth(200), 280);
}

}  // namespace
}  // namespace corvane::ui
