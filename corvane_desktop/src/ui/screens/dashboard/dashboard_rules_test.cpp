// The Dashboard's pure rules: rounding, statistics, ages, the device line,
// the heartbeat text and the protection order with the sets of this device.
#include <gtest/gtest.h>

#include "ui/screens/dashboard/dashboard_rules.h"


namespace corvane::ui {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Ages in these tests are offsets from this fixed instant, so the expected texts do not change
// with the clock of the machine running them.
const SystemTime kNow = fromEpochMillis(1767225600000);  // 2026-01-01T00:00:00Z

// The chosen values tell rounding methods apart: rounding halves to even would give 2 for 2.5, and
// floor(x + 0.5) would give -2 for -2.5.
TEST(DashboardRules, RoundingTakesHalvesAwayFromZero) {
  EXPECT_EQ(roundHalfAway(2.5), 3);
  EXPECT_EQ(roundHalfAway(3.5), 4);
  EXPECT_EQ(roundHalfAway(-2.5), -3);
  EXPECT_EQ(roundHalfAway(12.49), 12);
  EXPECT_EQ(roundHalfAway(0.0), 0);
}

TEST(DashboardRules, StatisticFigures) {
  struct Case {
    const char* what;
    StatInput in;
    const char* storage;
    const char* storageSub;
    double fraction;
    const char* health;
    const char* healthSub;
    const char* dedup;
    const char* dedupSub;
  };
  // Inputs are listed by position: sets, active sets, storage used, limit, successful, failed,
  // health, backed up, uploaded. Reordering StatInput's fields would change what these numbers
  // mean. The two fields left out stay 0, so no text about other devices or destinations is
  // appended. In the last case 12.5 becomes 13%, and 3 of 8 bytes uploaded leaves 62.5, shown as
  // 63%.
  const Case cases[] = {
      {"nothing yet", {0, 0, 0, 0, 0, 0, 100.0, 0, 0}, "0 B", "0 B limit", 0.0, "100%", "0 successful, 0 failed", "—",
       "0 B saved"},
      {"limit 0 keeps the bar empty", {2, 1, 5000, 0, 1, 0, 100.0, 100, 100}, "4.9 KB", "0 B limit", 0.0, "100%",
       "1 successful, 0 failed", "0%", "0 B saved"},
      {"usage above the limit", {1, 1, 3072, 2048, 1, 1, 50.0, 1000, 250}, "3.0 KB", "2.0 KB limit", 1.5, "50%",
       "1 successful, 1 failed", "75%", "750.0 B saved"},
      {"halves round up", {1, 1, 0, 0, 1, 7, 12.5, 8, 3}, "0 B", "0 B limit", 0.0, "13%",
       "1 successful, 7 failed", "63%", "5.0 B saved"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message, since every case shares the same expectation
    // lines.
    SCOPED_TRACE(c.what);
    const StatFigures f = statFigures(c.in);
    EXPECT_EQ(f.setsValue, QString::number(c.in.setCount));
    EXPECT_EQ(f.setsSubtitle, QStringLiteral("%1 active").arg(c.in.activeSetCount));
    EXPECT_EQ(f.storageValue, c.storage);
    // The figure is the account's cloud storage, and the subtitle says so.
    EXPECT_EQ(f.storageSubtitle, QStringLiteral("Corvane Cloud · ") + c.storageSub);
    EXPECT_DOUBLE_EQ(f.storageFraction, c.fraction);
    EXPECT_EQ(f.healthValue, c.health);
    EXPECT_EQ(f.healthSubtitle, c.healthSub);
    EXPECT_EQ(f.dedupValue, QString::fromUtf8(c.dedup));
    EXPECT_EQ(f.dedupSubtitle, c.dedupSub);
  }
}

// The cases sit on or near the unit limits: 59 seconds is still "just now" while 60 is "1m ago",
// and 29 days stay days while 45 are one 30-day month. The two times after kNow pin that a future
// time, even three days ahead, reads as "just now".
TEST(DashboardRules, DeviceAges) {
  const struct {
    std::optional<SystemTime> at;
    const char* text;
  } cases[] = {
      {std::nullopt, "never"},
      {kNow + seconds(30), "just now"},
      {kNow + days(3), "just now"},
      {kNow - seconds(59), "just now"},
      {kNow - seconds(60), "1m ago"},
      {kNow - minutes(59), "59m ago"},
      {kNow - hours(23), "23h ago"},
      {kNow - days(29), "29d ago"},
      {kNow - days(45), "1mo ago"},
      {kNow - days(365), "12mo ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatLastSeen(c.at, kNow), c.text);
}

TEST(DashboardRules, DeviceLineAndIcons) {
  RegisteredDevice d;
  d.platform = "linux";
  d.agentVersion = "";
  // With an empty version nothing follows the "v", and both unset times read "never".
  EXPECT_EQ(deviceLine(d, kNow), QStringLiteral("linux · agent v · last seen never · last backup never"));
  // The upper-case V must not show up beside the "v" that deviceLine writes itself: the expected
  // text has a single "v2.1.0".
  d.agentVersion = "V2.1.0";
  // One time is built with inUtc and the other with local. deviceLine reads only the instant in
  // each, so both give plain ages.
  d.lastSeenAt = IsoTime::inUtc(kNow - hours(2));
  d.lastBackupAt = IsoTime::local(kNow - days(45));
  EXPECT_EQ(deviceLine(d, kNow), QStringLiteral("linux · agent v2.1.0 · last seen 2h ago · last backup 1mo ago"));
  // This machine's row: a backup completed here since the list was loaded
  // shows at once; an older local one leaves the account's time.
  EXPECT_EQ(deviceLine(d, kNow, kNow - std::chrono::seconds(20)),
            QStringLiteral("linux · agent v2.1.0 · last seen 2h ago · last backup just now"));
  // 60 days would read "2mo ago", so the expected "1mo ago" proves that the account's 45-day time
  // was kept.
  EXPECT_EQ(deviceLine(d, kNow, kNow - days(60)),
            QStringLiteral("linux · agent v2.1.0 · last seen 2h ago · last backup 1mo ago"));
  // With no account time there is nothing to compare against, and the local time is used as it is.
  d.lastBackupAt.reset();
  EXPECT_EQ(deviceLine(d, kNow, kNow - hours(3)),
            QStringLiteral("linux · agent v2.1.0 · last seen 2h ago · last backup 3h ago"));
  EXPECT_EQ(platformIcon("windows"), "desktop_windows");
  EXPECT_EQ(platformIcon("win_server"), "dns");
  EXPECT_EQ(platformIcon("mac"), "laptop_mac");
  EXPECT_EQ(platformIcon("android"), "phone_android");
  // Platform names are matched with their case, so "Windows" gets the general icon and not the one
  // for "windows".
  EXPECT_EQ(platformIcon("Windows"), "devices");
}

TEST(DashboardRules, NewestCompletedBackupIsTheLatestEndOfACompletedJob) {
  // Builds a job from a status, a start and an optional end. Without an end, completedAt stays
  // unset, which is what the start-time fallback needs.
  const auto job = [](const char* status, SystemTime started, std::optional<SystemTime> ended) {
    BackupJobFields f;
    f.id = "j";
    f.status = status;
    f.startedAt = IsoTime::inUtc(started);
    if (ended) f.completedAt = IsoTime::inUtc(*ended);
    return BackupJob(f);
  };
  EXPECT_EQ(newestCompletedBackup({}), std::nullopt);
  // Neither a running nor a failed job counts, however recent, so the result is empty and not some
  // default time.
  EXPECT_EQ(newestCompletedBackup({job("running", kNow, std::nullopt), job("failed", kNow, kNow)}), std::nullopt);
  // The failed and cancelled jobs end at kNow, later than both completed ones, and would win if
  // the status were ignored. Of the completed ends, 4 and 2 hours ago, the later is expected.
  EXPECT_EQ(newestCompletedBackup({job("failed", kNow - hours(1), kNow), job("completed", kNow - hours(5), kNow - hours(4)),
                                   job("completed", kNow - hours(3), kNow - hours(2)), job("cancelled", kNow, kNow)}),
            kNow - hours(2));
  // A row without an end time counts from its start.
  EXPECT_EQ(newestCompletedBackup({job("completed", kNow - hours(6), std::nullopt)}), kNow - hours(6));
}

TEST(DashboardRules, HeartbeatAndEncryptionTexts) {
  EXPECT_EQ(heartbeatText(std::nullopt, kNow), "Not yet synced");
  // The capital in "Just now" comes from timeAgo; formatLastSeen writes its own lower-case "just
  // now", so the two texts are not interchangeable.
  EXPECT_EQ(heartbeatText(kNow, kNow), "Synced Just now");
  EXPECT_EQ(heartbeatText(kNow - hours(1), kNow), "Synced 1h ago");
  EXPECT_EQ(encryptionStateText(false, false), "Not configured");
  EXPECT_EQ(encryptionStateText(true, false), "Locked");
  EXPECT_EQ(encryptionStateText(true, true), "Unlocked");
  // Zero takes the singular heading as well; the plural starts at 2.
  EXPECT_EQ(activeHeading(0), "Active Job");
  EXPECT_EQ(activeHeading(1), "Active Job");
  EXPECT_EQ(activeHeading(2), "Active Jobs");
}

// Builds a set whose name equals its id, so expected texts can quote the id. No `last` means it
// never ran. `mirror` is what makes it another device's set in these tests; `owner` alone does
// not. Destinations, sizes, folders and schedule keep their defaults.
BackupSet setOf(const std::string& id, bool enabled, std::optional<std::string> last,
                std::optional<std::string> owner = std::nullopt, bool mirror = false) {
  BackupSetFields f;
  f.id = id;
  f.name = id;
  f.enabled = enabled;
  f.lastRunStatus = std::move(last);
  f.owningDeviceId = std::move(owner);
  f.isRemoteMirror = mirror;
  return BackupSet(f);
}

// Every set of this machine that holds no current point needs attention,
// switched on or off (switching a set off does not make its last failure,
// or its never having run, go away); another device's sets never do.
TEST(DashboardRules, SetsOfThisDeviceWithoutACurrentPointNeedAttentionSwitchedOnOrOff) {
  struct Case {
    const char* name;
    std::vector<BackupSet> sets;
    QString detail;  // empty: "Protected"
  };
  // The completed set is there to be left out: the list holds 100 sets, but the text must say 99.
  std::vector<BackupSet> ninetyNineOff = {setOf("done", true, "completed", "me")};
  // These have no owner and are not mirrors, so they count as this machine's own.
  for (int i = 0; i < 99; ++i) ninetyNineOff.push_back(setOf("old " + std::to_string(i), false, std::nullopt));
  // In the mixed case "failed" and "off" form the failed group, one of them switched off.
  // "stopped" and "capital" form the incomplete group, the latter because "Completed" is not
  // "completed". "never" is alone in its group and so is named, while "other" is a mirror and is
  // skipped.
  const std::vector<Case> cases = {
      {"a failed set switched off beside a completed one",
       {setOf("Docs", false, "failed", "me"), setOf("Mail", true, "completed", "me")},
       QStringLiteral("\"Docs\" failed its last run and is switched off")},
      {"99 sets that never ran, switched off", ninetyNineOff,
       QStringLiteral("99 backup sets never ran, all switched off")},
      {"every reason at once",
       {setOf("done", true, "completed", "me"), setOf("never", true, std::nullopt),
        setOf("failed", true, "failed", "me"), setOf("off", false, "failed", "me"),
        setOf("stopped", true, "cancelled", "me"), setOf("capital", true, "Completed", "me"),
        setOf("other", true, std::nullopt, "them", true)},
       QStringLiteral("2 backup sets failed their last run (1 switched off) · 2 backup sets did not complete their "
                      "last run · \"never\" never ran")},
      {"completed sets, one switched off, beside another device's that never ran",
       {setOf("on", true, "completed", "me"), setOf("off", false, "completed", "me"),
        setOf("other", false, std::nullopt, "them", true)},
       QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No job or restore is set, so protectionState passes its first three checks and the answer
    // rests on the sets alone.
    ProtectionInput in;
    // The input only points at the list, which must outlive the call; `cases` holds it for the
    // whole loop.
    in.sets = &c.sets;
    const ProtectionState state = protectionState(in);
    // Asks upToDate about the same sets, so a change that makes it disagree with the banner fails
    // here.
    EXPECT_EQ(upToDate(c.sets), c.detail.isEmpty());
    if (c.detail.isEmpty()) {
      EXPECT_EQ(state.title, "Protected");
      EXPECT_EQ(state.tone, Tone::success);
    } else {
      EXPECT_EQ(state.title, "Needs attention");
      EXPECT_EQ(state.detail, c.detail);
      EXPECT_EQ(state.tone, Tone::warning);
    }
  }
}

// The storage card names what this machine's sets hold outside the built-in
// cloud, so backups to a folder do not read as "0 B" stored.
TEST(DashboardRules, StorageCardNamesWhatIsStoredElsewhere) {
  // Only "folder" may count: "cloud" has just the built-in cloud as destination, and "theirs" is a
  // mirror despite its local folder. The sizes differ, so a total other than 3072 shows which set
  // slipped in.
  const std::vector<BackupSet> sets = {
      BackupSet({.id = "folder", .name = "folder", .totalSizeBytes = 3072,
                 .destinations = {DestinationConfig(BackupDestination::localPc, "/b")}, .owningDeviceId = "me"}),
      BackupSet({.id = "cloud", .name = "cloud", .totalSizeBytes = 5000,
                 .destinations = {DestinationConfig(BackupDestination::cloud, std::nullopt)}, .owningDeviceId = "me"}),
      BackupSet({.id = "theirs", .name = "theirs", .totalSizeBytes = 9999,
                 .destinations = {DestinationConfig(BackupDestination::localPc, "/t")}, .owningDeviceId = "them",
                 .isRemoteMirror = true}),
  };
  StatInput in;
  in.storageLimit = 2048;
  in.storedElsewhere = bytesStoredElsewhere(sets);
  EXPECT_EQ(in.storedElsewhere, 3072);
  EXPECT_EQ(statFigures(in).storageSubtitle, QStringLiteral("Corvane Cloud · 2.0 KB limit · 3.0 KB on other destinations"));
  // storageUsed was left at 0, and the 3072 bytes held elsewhere must appear in the subtitle only,
  // never in the main figure.
  EXPECT_EQ(statFigures(in).storageValue, QStringLiteral("0 B"));
}

// Recent jobs of one set read under its current name, whatever it was called
// when each ran; a deleted set's jobs keep theirs.
TEST(DashboardRules, JobsReadUnderTheirSetsCurrentName) {
  const std::vector<BackupSet> sets = {BackupSet({.id = "s1", .name = "Docs A v3"})};
  for (const char* ranAs : {"Docs A", "Docs A edited", "Docs A v3"}) {
    // Each job has the set's id but its own recorded name, so the lookup has to go by id; matching
    // by name would miss two of the three.
    const BackupJob job({.id = std::string("j-") + ranAs, .backupSetId = "s1", .backupSetName = ranAs});
    EXPECT_EQ(currentSetName(sets, job), QStringLiteral("Docs A v3")) << ranAs;
  }
  // No set has this id, so the name recorded in the job is the only one left to show.
  const BackupJob gone({.id = "j9", .backupSetId = "deleted", .backupSetName = "Old set"});
  EXPECT_EQ(currentSetName(sets, gone), QStringLiteral("Old set"));
}

// The "Backup Sets" card counts another device's sets as such, by where
// each was made (whatever owner id it carries), never as active here.
TEST(DashboardRules, SetCardCountsOtherDevicesSetsApart) {
  // The first four are not mirrors and count as own, even with no owner or an earlier owner id;
  // "own off" is disabled, which leaves 3 active. The last three are mirrors and count as other
  // devices', even the one carrying this device's id and the one with no owner.
  const std::vector<BackupSet> sets = {
      setOf("own", true, "completed", "me"),
      setOf("made here before registration", true, std::nullopt),
      setOf("own off", false, "completed", "me"),
      setOf("own under an earlier device id", true, "completed", "earlier"),
      setOf("theirs", true, std::nullopt, "them", true),
      setOf("theirs under this device's id", true, std::nullopt, "me", true),
      setOf("pulled without owner", true, std::nullopt, std::nullopt, true),
  };
  const SetCounts counts = setCounts(sets);
  EXPECT_EQ(counts.own, 4);
  EXPECT_EQ(counts.active, 3);
  EXPECT_EQ(counts.otherDevices, 3);
  StatInput in;
  // All sets together, 4 own and 3 of other devices. It feeds only the card's value, not the
  // subtitle checked below.
  in.setCount = 7;
  in.activeSetCount = counts.active;
  in.otherDeviceSetCount = counts.otherDevices;
  EXPECT_EQ(statFigures(in).setsSubtitle, QStringLiteral("3 active · 3 on other devices"));
  // Exactly 1 switches to the singular wording, which carries no plural "devices".
  in.otherDeviceSetCount = 1;
  EXPECT_EQ(statFigures(in).setsSubtitle, QStringLiteral("3 active · 1 on another device"));
  // The card's rows say which sets run elsewhere.
  EXPECT_EQ(setRowSubtitle(sets[0]), QStringLiteral("0 folders — daily"));
  // This set carries the owner id "me" but is a mirror, so the suffix follows the mirror flag and
  // not the id. setOf gives neither folders nor a schedule, so "0 folders" and "daily" come from
  // the defaults.
  EXPECT_EQ(setRowSubtitle(sets[5]), QStringLiteral("0 folders — daily — another device's"));
}

// Never "Protected" or "up to date" for a machine whose every set is another
// device's: nothing of this machine is backed up.
TEST(DashboardRules, NoSetOfThisMachineIsNeverProtected) {
  struct Case {
    const char* name;
    std::vector<BackupSet> sets;
    QString title;
    bool upToDate;
  };
  // The first case has a completed, enabled set and still must not read as protected, because that
  // run covered another machine. In the second, "b" is a mirror under the id "me", so it is no own
  // set either. The third shows that another device's set that never ran does not hold back an own
  // set that is done.
  const std::vector<Case> cases = {
      {"one set of another device", {setOf("theirs", true, "completed", "them", true)},
       QStringLiteral("No backup sets on this machine"), false},
      {"two sets of other devices",
       {setOf("a", true, "completed", "them", true), setOf("b", false, std::nullopt, "me", true)},
       QStringLiteral("No backup sets on this machine"), false},
      {"an own set done beside another device's",
       {setOf("own", true, "completed", "me"), setOf("theirs", true, std::nullopt, "them", true)},
       QStringLiteral("Protected"), true},
      {"no set at all", {}, QStringLiteral("No backup sets configured"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtectionInput in;
    in.sets = &c.sets;
    const ProtectionState state = protectionState(in);
    EXPECT_EQ(state.title, c.title);
    EXPECT_EQ(upToDate(c.sets), c.upToDate);
    // Beyond the title, the banner's colour must not signal success for a machine that is not up
    // to date.
    if (!c.upToDate) EXPECT_NE(state.tone, Tone::success);
  }
  // A single foreign set is checked apart from the table because its detail has its own singular
  // wording, followed by the advice to add folders.
  const std::vector<BackupSet> one = {setOf("theirs", true, "completed", "them", true)};
  ProtectionInput in;
  in.sets = &one;
  EXPECT_EQ(protectionState(in).detail,
            QStringLiteral("The only backup set belongs to another device and runs there — add folders to protect "
                           "this machine"));
}

}  // namespace
}  // namespace corvane::ui
