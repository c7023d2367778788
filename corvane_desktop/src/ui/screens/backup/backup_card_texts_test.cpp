// What the Files tab's cards show, state by state, without widgets.
#include <gtest/gtest.h>

#include "ui/screens/backup/qstring_print_test_fixture.h"

#include "ui/screens/backup/backup_card_texts.h"

#include "ui/helpers/formats.h"


namespace corvane::ui {
namespace {

// A fixed clock, 5 March 2026 at 14:05 local time, handed to setCardView so that texts relative to
// now, such as "today 3:05 PM" or "3h ago", come out the same on each run.
const QDateTime kNow(QDate(2026, 3, 5), QTime(14, 5));

// Converts through milliseconds since the epoch, the same way BackupScreen::pauseFor stores a
// pause's end, so the instant is kept and its display is local.
IsoTime localAt(const QDateTime& t) { return IsoTime::local(SystemTime(std::chrono::milliseconds(t.toMSecsSinceEpoch()))); }

// Only an empty id or name is filled in; other fields keep what the case gives or the default of
// BackupSetFields. The default id matters: the job rows in the warning test carry the same one as
// their backupSetId.
BackupSet set(BackupSetFields f) {
  if (f.id.empty()) f.id = "1700000000001";
  if (f.name.empty()) f.name = "Documents";
  return BackupSet(std::move(f));
}

// Keeps the pills' order, so comparing the list checks their sequence as well as their texts. Tone
// and tooltip are dropped and need checks of their own.
QStringList pillTexts(const SetCardView& v) {
  QStringList out;
  for (const auto& p : v.pills) out << p.text;
  return out;
}

TEST(SetCardViewTest, AnOwnIdleSetNeverRun) {
  // The second path ends in a backslash on purpose: its chip must read "Work", not the empty text
  // after the last separator.
  const auto v = setCardView(set({.includePaths = {"C:\\Users\\ann\\Documents", "D:\\Work\\"},
                                  .excludePatterns = {"*.tmp", "node_modules"},
                                  .scheduleTime = "02:10",
                                  .totalSizeBytes = 0}),
                             false, kNow);
  // The case names neither schedule type nor destination, so "daily" and "Corvane Cloud" show the
  // defaults, and two include paths give the plural.
  EXPECT_EQ(v.summaryLine, "2 folders · daily · Corvane Cloud");
  // A total of 0 bytes leaves the size line out instead of showing a zero size.
  EXPECT_FALSE(v.sizeLine);
  EXPECT_FALSE(v.pausedChip);
  EXPECT_EQ(v.status, "idle");
  EXPECT_EQ(v.folderChips, QStringList({"Documents", "Work"}));
  EXPECT_EQ(v.excludes, QString("Excludes: *.tmp, node_modules"));
  // "VSS" only where shadow copies exist (Windows).
  EXPECT_EQ(pillTexts(v), thisHostSystem() == HostSystem::windows
                              ? QStringList({"at 02:10", "Email: every run", "VSS"})
                              : QStringList({"at 02:10", "Email: every run"}));
  EXPECT_EQ(v.footer, "Never run");
  EXPECT_FALSE(v.logShown);
  EXPECT_TRUE(v.switchEnabled && v.enabled && v.editEnabled && v.deleteEnabled);
  EXPECT_TRUE(v.pauseShown);
  EXPECT_FALSE(v.resumeShown);
  EXPECT_TRUE(v.runShown && v.runEnabled);
  EXPECT_FALSE(v.cancelShown);
}

// Two sets of one name: each card says whose it is (this machine's, or the
// other device by the name the account lists, when it lists one).
TEST(SetCardViewTest, CardsOfTwoSetsOfOneNameSayWhoseEachIs) {
  // The names differ in letter case only, as two sets may that count as sharing a name.
  // setCardView does not compare names itself; it takes the caller's word through nameShared.
  const BackupSet own = set({.name = "Docs"});
  const BackupSet theirs = set({.id = "1700000000002", .name = "docs", .isRemoteMirror = true});
  struct Case {
    const char* what;
    const BackupSet* set;
    SetOwnerTexts whose;
    bool mirror;
    QString otherDevice;
    bool thisDevice;
  };
  // "This device" needs both an own set and a shared name, so rows one and two differ in
  // nameShared alone. The last two rows differ in whether the owner's name is known: without it
  // the chip falls back to its plain text.
  const std::vector<Case> cases = {
      {"own, name shared", &own, {.nameShared = true}, false, QStringLiteral("Other device"), true},
      {"own, name its own", &own, {}, false, QStringLiteral("Other device"), false},
      {"another device's, listed", &theirs, {.otherDeviceName = QStringLiteral("LAPTOP-B"), .nameShared = true}, true,
       QStringLiteral("Other device · LAPTOP-B"), false},
      {"another device's, not listed", &theirs, {.nameShared = true}, true, QStringLiteral("Other device"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SetCardView v = setCardView(*c.set, false, kNow, false, nullptr, c.whose);
    EXPECT_EQ(v.mirror, c.mirror);
    EXPECT_EQ(v.otherDevice, c.otherDevice);
    EXPECT_EQ(v.thisDevice, c.thisDevice);
    // Both sets are enabled, unpaused and idle, so whose set it is alone decides whether Run Now
    // can be pressed.
    EXPECT_EQ(v.runEnabled, !c.mirror);
    EXPECT_EQ(v.takeOverShown, c.mirror) << "only another device's set is offered to be taken over";
    EXPECT_FALSE(v.takenOver);
  }
}

// A set made here that another installation took over: its card says by
// whom and when, and that this machine no longer runs it; once it is this
// machine's again (taken back), nothing is said.
TEST(SetCardViewTest, ASetTakenOverFromThisMachineSaysByWhomAndWhen) {
  const QDateTime at(QDate(2026, 3, 5), QTime(13, 40));
  // The take-over time sits on a set that is now a mirror: the machine that once ran it sees it as
  // another device's set, which is why Take over is offered again below.
  const BackupSet taken = set({.name = "Docs", .isRemoteMirror = true, .takenOverFromHereAt = localAt(at)});
  const SetCardView named = setCardView(taken, false, kNow, false, nullptr, {.otherDeviceName = QStringLiteral("PC-02")});
  // The expected time goes through formatLocalMinute as well, so this pins the sentence around the
  // time and not the time's own format.
  EXPECT_EQ(named.takenOver, QStringLiteral("Taken over by PC-02 on %1: this machine no longer runs it.")
                                 .arg(formatLocalMinute(at)));
  EXPECT_TRUE(named.takeOverShown);
  // Without SetOwnerTexts the owner's name is empty, and the sentence says "another device"
  // instead.
  EXPECT_EQ(setCardView(taken, false, kNow).takenOver,
            QStringLiteral("Taken over by another device on %1: this machine no longer runs it.").arg(formatLocalMinute(at)));
  // Only madeHere changes here; the take-over time is still stored, so it is the flag that
  // silences the line.
  EXPECT_FALSE(setCardView(taken.copyWith({.madeHere = true}), false, kNow).takenOver);
  // A take-over of this machine's not settled yet is said instead.
  EXPECT_EQ(setCardView(taken, false, kNow, false, nullptr, {.takeOverUnsettled = QStringLiteral("not settled")})
                .takenOver,
            QStringLiteral("not settled"));
}

// One state of a card with its own checks, so that each case asserts just the fields its state
// decides. The set is held by value because the parameters are kept until the tests run.
struct CardCase {
  const char* what;
  BackupSet set;
  bool running;
  std::function<void(const SetCardView&)> check;
};

class SetCardStatesTest : public ::testing::TestWithParam<CardCase> {};

// Runs elsewhere, job rows and owner texts stay at their defaults here; the tests around this one
// cover the last two. The trace names the case, since parameterized tests are otherwise told apart
// by number.
TEST_P(SetCardStatesTest, Shows) {
  SCOPED_TRACE(GetParam().what);
  GetParam().check(setCardView(GetParam().set, GetParam().running, kNow));
}

// Two schedule cases test odd input. Weekdays count from 0 for Monday, so day 9 is out of range
// and must read "Sun", the last day; wrapping it by seven would give Wednesday. A one-time
// schedule without a date gets no schedule pill at all, even though it has a time.
INSTANTIATE_TEST_SUITE_P(
    States, SetCardStatesTest,
    ::testing::Values(
        CardCase{"paused",
                 set({.enabled = false, .lastRunStatus = "completed", .pausedUntil = localAt(kNow.addSecs(3600))}),
                 false,
                 [](const SetCardView& v) {
                   // 14:05 plus 3600 seconds is 15:05 on the same day, hence "today".
                   EXPECT_EQ(v.pausedChip, QString("Paused until today 3:05 PM"));
                   // A pause is stored with enabled off, so the switch is locked until the pause
                   // ends; BackupScreen::setEnabled refuses the change in that state too.
                   EXPECT_FALSE(v.switchEnabled);
                   EXPECT_FALSE(v.pauseShown);
                   EXPECT_TRUE(v.resumeShown);
                   EXPECT_TRUE(v.runShown);
                   EXPECT_FALSE(v.runEnabled);
                 }},
        CardCase{"pause expired before the scheduler's pass",
                 set({.enabled = false, .lastRunStatus = "failed", .pausedUntil = localAt(kNow.addSecs(-1))}), false,
                 [](const SetCardView& v) {
                   // The pause ended one second before kNow, so it no longer counts, although the
                   // set still carries its end time and is still switched off.
                   EXPECT_FALSE(v.pausedChip);
                   EXPECT_EQ(v.status, "failed");
                   // With the pause over the switch works again, so the set can be turned on by
                   // hand without waiting for the scheduler.
                   EXPECT_TRUE(v.switchEnabled);
                   EXPECT_FALSE(v.enabled);
                   EXPECT_FALSE(v.resumeShown);
                   EXPECT_TRUE(v.pauseShown);  // the pause's own switch-off: it may be paused again
                   EXPECT_FALSE(v.runEnabled);
                 }},
        CardCase{"switched off", set({.enabled = false}), false,
                 [](const SetCardView& v) {
                   // No pause end is stored, so this is a plain switch-off and Pause is withheld,
                   // unlike in the expired case above.
                   EXPECT_FALSE(v.pauseShown);
                   EXPECT_FALSE(v.resumeShown);
                   EXPECT_TRUE(v.switchEnabled);
                   EXPECT_FALSE(v.runEnabled);
                 }},
        CardCase{"another device's", set({.isRemoteMirror = true}), false,
                 [](const SetCardView& v) {
                   EXPECT_TRUE(v.mirror);
                   EXPECT_FALSE(v.editEnabled);
                   EXPECT_FALSE(v.deleteEnabled);
                   EXPECT_FALSE(v.pauseShown);
                   EXPECT_FALSE(v.resumeShown);
                   EXPECT_FALSE(v.switchEnabled);
                   EXPECT_FALSE(v.runEnabled);
                 }},
        CardCase{"a mirror's pause shows no Resume",
                 set({.pausedUntil = localAt(kNow.addSecs(60)), .isRemoteMirror = true}), false,
                 [](const SetCardView& v) {
                   // The chip still tells that the owner paused the set, but Resume is withheld
                   // because BackupScreen::resume does nothing for another device's set.
                   EXPECT_TRUE(v.pausedChip);
                   EXPECT_FALSE(v.resumeShown);
                 }},
        CardCase{"running", set({}), true,
                 [](const SetCardView& v) {
                   EXPECT_TRUE(v.cancelShown);
                   EXPECT_FALSE(v.runShown);
                 }},
        CardCase{"SQL set", set({.backupType = "sql", .scheduleType = "weekly", .scheduleTime = "23:00",
                                 .scheduleDayOfWeek = 0, .cdpEnabled = true, .emailNotification = true,
                                 .emailOnlyOnFailure = true}),
                 false,
                 [](const SetCardView& v) {
                   // Day 0 is Monday. The list is the same on each system because "VSS" belongs to
                   // file sets, and the server type comes last in capitals.
                   EXPECT_EQ(pillTexts(v),
                             QStringList({"Mon at 23:00", "Email: warnings/failures only", "CDP", "SQL"}));
                   // Index 2 is the "CDP" pill, whose tooltip must be there to say that it has no
                   // effect yet.
                   EXPECT_FALSE(v.pills[2].tooltip.isEmpty());
                 }},
        CardCase{"weekly day 9, e-mail off", set({.scheduleType = "weekly", .scheduleTime = "06:30",
                                                  .scheduleDayOfWeek = 9, .vssEnabled = false,
                                                  .emailNotification = false}),
                 false, [](const SetCardView& v) { EXPECT_EQ(pillTexts(v), QStringList({"Sun at 06:30", "Email off"})); }},
        CardCase{"onetime without a date", set({.scheduleType = "onetime", .scheduleTime = "06:30",
                                                .vssEnabled = false}),
                 false, [](const SetCardView& v) { EXPECT_EQ(pillTexts(v), QStringList({"Email: every run"})); }},
        CardCase{"last run with a log and a size",
                 set({.lastRun = localAt(kNow.addSecs(-3 * 3600)), .lastRunStatus = "completed",
                      .fileCount = 12, .totalSizeBytes = 1073741824,
                      .destinations = {DestinationConfig(BackupDestination::localPc, "D:\\B")},
                      .lastRunLogPath = "/tmp/x.log"}),
                 false, [](const SetCardView& v) {
                   EXPECT_EQ(v.footer, "Last run: 3h ago");
                   EXPECT_TRUE(v.logShown);
                   // 1073741824 bytes is 1024 to the third power, which is exactly 1.00 GB in
                   // these units.
                   EXPECT_EQ(v.sizeLine, QString("1.00 GB · 12 files"));
                   EXPECT_EQ(v.summaryLine, "0 folders · daily · Local PC");
                   EXPECT_EQ(v.status, "completed");
                 }}));

// A last run that stored its points but warned (earlier points under a key
// this machine no longer has) says so on its card beside "Success"; a plain
// success, a failure and a run under way show no warning.
TEST(SetCardViewTest, ALastRunThatWarnedShowsItsWarning) {
  const std::string warning = "The earlier restore points of \"Docs\" on Local PC (/d) are encrypted under an earlier "
                              "key that this machine no longer has.";
  // The row's backupSetId equals the default id from set(), so each row belongs to the set it is
  // shown with.
  auto job = [](const char* status, std::optional<std::string> error) {
    return BackupJob({.id = "1", .backupSetId = "1700000000001", .backupSetName = "Documents", .status = status,
                      .startedAt = IsoTime::localNow(), .errorMessage = std::move(error)});
  };
  struct Case {
    const char* what;
    const char* lastRunStatus;
    BackupJob lastJob;
    bool running;
    std::optional<QString> warning;
    bool failure;
  };
  const std::vector<Case> cases = {
      {"completed with a warning", "completed", job("completed", warning), false,
       QStringLiteral("Warning: ") + QString::fromStdString(warning), false},
      {"a plain success", "completed", job("completed", std::nullopt), false, std::nullopt, false},
      {"failed", "failed", job("failed", "disk on fire"), false, std::nullopt, true},
      {"running again", "completed", job("completed", warning), true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto v = setCardView(set({.lastRunStatus = std::string(c.lastRunStatus)}), c.running, kNow, false, &c.lastJob);
    EXPECT_EQ(v.warning, c.warning);
    // Only the presence of a failure reason is compared; its wording is not pinned here.
    EXPECT_EQ(v.failure.has_value(), c.failure);
    // The running case is left out because its badge need not show the last run's status.
    if (!c.running) EXPECT_EQ(v.status, QString::fromLatin1(c.lastRunStatus));
  }
}

TEST(JobCardViewTest, PendingScanningAndTransferForms) {
  const BackupJob job({.id = "1", .backupSetId = "s", .backupSetName = "Photos", .status = "running",
                       .startedAt = IsoTime::localNow()});
  EXPECT_EQ(pendingJobView(job).title, "Scanning files: Photos...");
  RunnerProgress p;
  p.phase = "scanning";
  p.filesProcessed = 120;
  p.bytesProcessed = 2048;
  p.elapsedMs = 61000;
  auto scan = progressJobView(job, p);
  EXPECT_TRUE(scan.scanning);
  EXPECT_EQ(scan.title, "Scanning: Photos");
  // A scan has no percentage to show, so the field is absent and not "0%".
  EXPECT_FALSE(scan.percent);
  ASSERT_EQ(scan.metrics.size(), 3u);
  EXPECT_EQ(scan.metrics[0].second, "120 files");
  EXPECT_EQ(scan.metrics[1].second, "2.0 KB");
  // 61000 ms is 61 seconds, shown as 1m 1s.
  EXPECT_EQ(scan.metrics[2].second, "1m 1s");

  p.phase = "uploading";
  // A transfer whose total is still 0 must give 0% and not divide by it.
  p.totalBytes = 0;
  p.currentFile = "C:\\Photos\\a.jpg";
  auto zero = progressJobView(job, p);
  EXPECT_EQ(zero.percent, QString("0%"));
  EXPECT_EQ(zero.percentValue, 0);
  EXPECT_EQ(zero.line, "C:\\Photos\\a.jpg");
  p.totalBytes = 3000;
  p.bytesProcessed = 1000;
  p.speed = 1048576;
  p.etaMs = 0;
  auto transfer = progressJobView(job, p);
  EXPECT_EQ(transfer.title, "Backing up: Photos");
  // 1000 of 3000 bytes is 33.3 %, shown without its fraction.
  EXPECT_EQ(transfer.percent, QString("33%"));
  ASSERT_EQ(transfer.metrics.size(), 4u);
  // An estimate of 0 ms is shown as a dash, not as zero time left.
  EXPECT_EQ(transfer.metrics[0], std::make_pair(QString("Estimated Time Left"), QString("—")));
  // 3000 / 1024 is 2.93, hence "2.9 KB"; the 120 files are still those set for the scan, since the
  // same progress object is reused.
  EXPECT_EQ(transfer.metrics[1].second, "1000 B / 2.9 KB (120 files)");
  EXPECT_EQ(transfer.metrics[3].second, "1.0 MB/s");

  // Every byte stored is not the end of the run: 100 % belongs to its end.
  for (const auto& [processed, shown] : std::vector<std::pair<std::int64_t, QString>>{
           {2984, "99%"}, {2995, "99%"}, {3000, "99%"}}) {
    // 2984 of 3000 is 99.47 %, 2995 is 99.83 %, which rounding would lift to 100, and 3000 is the
    // full amount; the text and the bar's value must all stop at 99.
    p.bytesProcessed = processed;
    EXPECT_EQ(progressJobView(job, p).percent, shown) << processed;
    EXPECT_EQ(progressJobView(job, p).percentValue, 99) << processed;
  }
}

TEST(PauseMessageTest, TodayTomorrowAndAWeek) {
  const QDateTime afternoon(QDate(2026, 3, 5), QTime(14, 5));
  // One hour takes the singular, and an end on the same calendar day reads "today".
  EXPECT_EQ(pauseMessage("Docs", 1, afternoon.addSecs(3600), afternoon),
            "\"Docs\" paused for 1 hour (resumes today 3:05 PM)");
  const QDateTime late(QDate(2026, 3, 5), QTime(23, 30));
  // 23:30 plus one hour falls on the next day, so the date is written out even though the pause is
  // just as short.
  EXPECT_EQ(pauseMessage("Docs", 1, late.addSecs(3600), late), "\"Docs\" paused for 1 hour (resumes Mar 6, 12:30 AM)");
  EXPECT_EQ(pauseMessage("Docs", 168, afternoon.addSecs(168 * 3600), afternoon),
            "\"Docs\" paused for 168 hours (resumes Mar 12, 2:05 PM)");
  EXPECT_EQ(resumeMessage("Docs"), "\"Docs\" resumed");
}

}  // namespace
}  // namespace corvane::ui
