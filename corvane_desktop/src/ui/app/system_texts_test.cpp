// The window's texts that depend on the system it runs on, in both forms:
// each page decides its text from a HostSystem, so this one table holds the
// Windows text (unchanged) beside the Linux one, and every Linux text is
// checked for what only Windows has (drive letters, UNC paths, UAC, shadow
// copies, toasts, "Windows" itself).
#include <gtest/gtest.h>

#include <QtCore/QDir>

#include <functional>

#include "models/backup_set.h"
#include "ui/helpers/destination_choices.h"
#include "ui/platform/host_system.h"
#include "ui/screens/about/about_texts.h"
#include "ui/screens/backup/backup_card_texts.h"
#include "ui/screens/device_detail/device_detail_rules.h"
#include "ui/screens/restore/restore_texts.h"
#include "ui/screens/schedule/service_banner.h"
#include "ui/screens/settings/settings_rules.h"
#include "ui/wizard/wizard_destination_step.h"

namespace corvane::ui {
namespace {

using Kind = BackupDestination;

// One row of the table. The text is a function of the system, so both forms can be produced on
// either build. The label does more than name the row in a failure: the Linux wording test also
// reads it to decide which row to leave out. The underscore in linux_ keeps the name clear of the
// macro linux, which GNU compilers predefine in their GNU dialects.
struct TextCase {
  const char* what;
  std::function<QString(HostSystem)> text;
  QString windows;
  QString linux_;
};

// The option pills of a file set with shadow copies switched on (the stored
// default), joined.
QString vssSetPills(HostSystem system) {
  // Fields not set here keep their defaults, and the expected text relies on that: "Email: every
  // run" appears in both forms although nothing below asks for it. A changed default would show up
  // as a failure of this row.
  BackupSetFields f;
  f.id = "1700000000001";
  f.name = "Documents";
  f.vssEnabled = true;
  f.scheduleType = "manual";
  QStringList texts;
  for (const OptionPill& pill : optionPills(BackupSet(std::move(f)), system)) texts << pill.text;
  // Joining the pills makes their order part of the check. The two forms differ by one pill: the
  // Linux one ends after the email pill although vssEnabled is true, so the stored option is kept
  // but not shown.
  return texts.join(QStringLiteral(" | "));
}

// This machine's record and another device's, as the account lists both
// ("windows"), as the window shows them.
QString deviceRecords(HostSystem system) {
  // For Linux the result is "linux / Debian GNU/Linux 12 (bookworm) | windows / windows
  // 10.0.19045": the own record is replaced by the local system's name while the other device's
  // stays as stored. For Windows both halves keep their stored values, even though the same Debian
  // name is passed in.
  RegisteredDevice mine;
  mine.platform = "windows";
  mine.osVersion = "windows 10.0.19045";
  // Copied after the fields are filled, so the two stored records are identical and only the
  // own-device flag of the calls below can make them differ.
  RegisteredDevice other = mine;
  // The system's name is passed as fixed text, so the expected result doesn't depend on the
  // machine that runs the test.
  const RegisteredDevice shownMine = shownDeviceRecord(mine, true, system, "Debian GNU/Linux 12 (bookworm)");
  const RegisteredDevice shownOther = shownDeviceRecord(other, false, system, "Debian GNU/Linux 12 (bookworm)");
  return QString::fromStdString(shownMine.platform + " / " + shownMine.osVersion + " | " + shownOther.platform + " / " +
                                shownOther.osVersion);
}

// Reports every variable as unset, whatever the real environment holds. The apply log path then
// has to come from its built-in folder: "C:\ProgramData" in the Windows form and "/var/lib" in the
// Linux one, both followed by the same forward-slash tail.
EnvReader noVariables() {
  return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

// A made-up home folder for the restore examples, which take the folder as an argument. It needs
// no such directory on disk, and the Linux rows can spell out their result in full, as in
// "/home/ada/RestoredFiles".
const QString kHome = QStringLiteral("/home/ada");

// Both table tests walk these rows, so a new row is checked for its exact wording and for
// Windows-only words at once. A text that names Windows in its Linux form for good reason needs an
// exception in the second test as well.
std::vector<TextCase> textCases() {
  // destinationRowTexts is given no home folder, so its Linux hint is compared with the real one
  // of the user who runs the test. Only the expected value uses this variable, which is why the
  // row functions capture nothing.
  const QString home = QDir::homePath();
  // Most rows compare ordinary wording, but the one with "/" as home guards a join: the result has
  // to be "/RestoredFiles", not "//RestoredFiles". Its Windows form ignores the home folder, as
  // the other restore rows do. Backslashes are doubled for C++, so "\\\\server" in a row stands
  // for two backslashes before the name.
  return {
      {"Settings: the background service section's title",
       [](HostSystem s) { return serviceSectionTexts(s).title; }, "Windows Service", "Background Service"},
      {"Settings: the service installed",
       [](HostSystem s) { return serviceSectionTexts(s).installed; },
       "The Corvane service is registered with Windows and will run scheduled backups even when you close this app "
       "or log out. It starts automatically at system boot.",
       "The Corvane service is registered as the system task CorvaneService: it starts this program in the "
       "background (with --service) at every system start and runs scheduled backups even when you close this app "
       "or log out."},
      {"Settings: the service not installed",
       [](HostSystem s) { return serviceSectionTexts(s).notInstalled; },
       "Install the Corvane service to run scheduled backups in the background, continue backups when you close this "
       "app, and resume automatically after reboot. Requires administrator permission.",
       "Install the Corvane service to run scheduled backups in the background, continue backups when you close this "
       "app, and resume automatically after a restart. It is a system task that starts this program with --service "
       "at system start; installing it needs administrator rights on this machine and the task tools on the search "
       "path (schtasks, tasklist, powershell.exe)."},
      {"Settings: starting in the tray at login", [](HostSystem s) { return startOnBootNote(s); },
       "Recommended for scheduled backups. Starts Corvane silently in the system tray when you log in, so the "
       "background service can post Windows toasts and animate the tray icon during scheduled runs. Click the tray "
       "icon to open the window. Per-user (no admin prompt).",
       "Recommended for scheduled backups. Starts Corvane silently in the system tray when you log in (an entry in "
       "your autostart folder), so its tray icon can show notifications and animate during scheduled runs. Click the "
       "tray icon to open the window. Per-user (no administrator rights needed)."},
      {"Schedule banner and offers: what installing needs", [](HostSystem s) { return serviceInstallNeeds(s); },
       "Requires Windows admin permission (UAC prompt).", "Installing it needs administrator rights on this machine."},
      {"Files tab: a file set's option pills", vssSetPills, "Manual | Email: every run | VSS",
       "Manual | Email: every run"},
      {"Restore: the alternate folder's example",
       [](HostSystem s) { return restorePathExamples(s, kHome).folder; }, "C:\\RestoredFiles",
       "/home/ada/RestoredFiles"},
      {"Restore: the ZIP file's example", [](HostSystem s) { return restorePathExamples(s, kHome).zip; },
       "C:\\Downloads\\restored.zip", "/home/ada/Downloads/restored.zip"},
      {"Restore: the staging folder's example", [](HostSystem s) { return restorePathExamples(s, kHome).temp; },
       "C:\\Temp\\Corvane", "/tmp/Corvane"},
      {"Restore: a home folder with a trailing slash",
       [](HostSystem s) { return restorePathExamples(s, QStringLiteral("/")).folder; }, "C:\\RestoredFiles",
       "/RestoredFiles"},
      {"Files tab editor: Local PC hint", [](HostSystem s) { return destinationRowTexts(Kind::localPc, s).hint; },
       "C:\\Backups", home + "/Backups"},
      {"Files tab editor: Network PC label",
       [](HostSystem s) { return destinationRowTexts(Kind::networkPc, s).pathLabel; },
       "Network share (e.g., \\\\server\\share)", "Network share (its mounted folder, e.g., /mnt/backup)"},
      {"Files tab editor: Network PC hint", [](HostSystem s) { return destinationRowTexts(Kind::networkPc, s).hint; },
       "\\\\server\\backup", "/mnt/backup"},
      {"Files tab editor: Network PC picker",
       [](HostSystem s) { return destinationRowTexts(Kind::networkPc, s).pickerTitle; },
       "Choose network share or mapped drive folder", "Choose the folder where the network share is mounted"},
      {"Files tab editor: Network PC tip", [](HostSystem s) { return destinationRowTexts(Kind::networkPc, s).tip; },
       "Tip: use a UNC path (\\\\server\\share\\folder) so the backup runs even when no drive letter is mapped.",
       "Tip: choose a share the system mounts at start-up (an /etc/fstab entry), so it is there whenever a backup "
       "runs."},
      {"Files tab editor: no Google Drive folder", [](HostSystem s) { return syncNote(Kind::googleDrive, {}, s); },
       "No local Google Drive sync folder detected. Install the official client and sign in, then click Browse.",
       "No local Google Drive sync folder detected. Google Drive has no official client for Linux: click Browse and "
       "choose the folder a sync tool (such as rclone) keeps in step with it."},
      {"Wizards: Network PC label", [](HostSystem s) { return wizardPathTexts(Kind::networkPc, s).label; },
       "Network share path", "Network share (its mounted folder)"},
      {"Wizards: Network PC hint", [](HostSystem s) { return wizardPathTexts(Kind::networkPc, s).hint; },
       "\\\\server\\share\\backups", "/mnt/backup"},
      {"Wizards: no OneDrive folder", [](HostSystem s) { return wizardSyncHint(Kind::oneDrive, {}, s); },
       "No local OneDrive sync client folder was detected. Install the official client and sign in, then click "
       "Browse.",
       "No local OneDrive folder was detected. OneDrive has no official client for Linux: click Browse and choose the "
       "folder a sync tool (such as rclone) keeps in step with it."},
      {"Wizards: a Google Drive folder",
       [](HostSystem s) { return wizardSyncHint(Kind::googleDrive, QStringLiteral("/srv/gdrive"), s); },
       "Local sync folder detected. Backups land in this folder and the Google Drive for desktop uploads them in the "
       "background.",
       "Local sync folder detected. Backups land in this folder and your sync tool uploads them to Google Drive in the "
       "background."},
      {"About: the apply log without a machine folder variable",
       [](HostSystem s) { return aboutApplyLogPath(noVariables(), s); },
       "C:\\ProgramData/Corvane/updates/apply-update.log", "/var/lib/Corvane/updates/apply-update.log"},
      {"About: no apply log",
       [](HostSystem s) { return applyLogText(QStringLiteral("/nowhere/apply-update.log"), s); },
       "No apply-update.log found at:\n/nowhere/apply-update.log\n\nThis means no update has been attempted on this "
       "machine yet, or the apply script never reached the logging step. Trigger an update from the dashboard banner "
       "and check here again.",
       "No apply-update.log found at:\n/nowhere/apply-update.log\n\nOn this system an update is only downloaded, for "
       "you to install; nothing applies it here, so no apply log is written."},
      {"Dashboard and device page: this machine's record, another's", deviceRecords,
       "windows / windows 10.0.19045 | windows / windows 10.0.19045",
       "linux / Debian GNU/Linux 12 (bookworm) | windows / windows 10.0.19045"},
  };
}

// Both systems are asked for on every build, so a change to the Windows wording is caught on a
// Linux machine too. The checks don't stop at the first mismatch, and the trace names the row that
// failed.
TEST(SystemTextsTest, EachTextInItsWindowsAndItsLinuxForm) {
  for (const TextCase& c : textCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.text(HostSystem::windows), c.windows);
    EXPECT_EQ(c.text(HostSystem::linuxOs), c.linux_);
  }
}

// Comparing with the table can't catch a Windows term that was written into the table's Linux
// column as well. This test looks at the produced text alone and so covers that case.
TEST(SystemTextsTest, NoLinuxTextNamesWhatOnlyWindowsHas) {
  // Another device's record is the account's own word: its row is left out.
  const QStringList windowsOnly = {
      QStringLiteral("Windows"), QStringLiteral("C:\\"),     QStringLiteral("\\\\"), QStringLiteral("UAC"),
      QStringLiteral("VSS"),     QStringLiteral("toast"),    QStringLiteral("UNC"),  QStringLiteral("drive letter"),
      QStringLiteral("mapped"),  QStringLiteral("ProgramData"), QStringLiteral("Install the official client")};
  for (const TextCase& c : textCases()) {
    // The row is recognised by the word "another's" in its label. Rewording that label would bring
    // the row back in, and its "windows 10.0.19045" would then fail the check.
    if (QString::fromLatin1(c.what).contains(QStringLiteral("another's"))) continue;
    const QString text = c.text(HostSystem::linuxOs);
    // The search ignores case and matches inside words, which limits the Linux wording: "window"
    // passes but "windows" fails in any sense, and "launch" or "function" would fail because they
    // contain "unc".
    for (const QString& mark : windowsOnly)
      EXPECT_FALSE(text.contains(mark, Qt::CaseInsensitive)) << c.what << ": " << text.toStdString();
  }
}

// The table tests name their system explicitly; this one checks which system the program picks for
// itself. That is settled by _WIN32 at compile time, so each build can test only its own branch.
TEST(SystemTextsTest, TheWindowUsesTheFormOfTheSystemItWasBuiltFor) {
#ifdef _WIN32
  EXPECT_EQ(thisHostSystem(), HostSystem::windows);
#else
  // Every build without _WIN32 is expected to count as Linux; there is no third value to fall back
  // on here.
  EXPECT_EQ(thisHostSystem(), HostSystem::linuxOs);
  EXPECT_FALSE(hasShadowCopies(thisHostSystem()));
#endif
  // Kept outside the platform branches because the answer follows from the argument: asked about
  // Windows, a Linux build has to say yes too.
  EXPECT_TRUE(hasShadowCopies(HostSystem::windows));
}

}  // namespace
}  // namespace corvane::ui
