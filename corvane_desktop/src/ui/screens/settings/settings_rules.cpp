/*
 * Decides what the Settings page shows and which values it accepts, as plain functions without
 * widgets or storage. Each result depends on the arguments alone, so the rows can call them again
 * at any time and the tests can compare against the same texts. List functions return a new list
 * and leave the one passed in unchanged, and texts that differ by system take the system as an
 * argument.
 */
#include "ui/screens/settings/settings_rules.h"

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cstdlib>

#include "ui/helpers/formats.h"

namespace corvane::ui {

// Kept in ascending order, which the tie rule in closestIntervalOption() relies on. A new option
// also needs a case in heartbeatIntervalLabel(), or it gets the plain "N minutes" text.
const std::vector<int>& heartbeatIntervalOptions() {
  static const std::vector<int> options = {5, 15, 30, 60, 180, 360};
  return options;
}

QString heartbeatIntervalLabel(int minutes) {
  switch (minutes) {
    case 5: return QStringLiteral("5 minutes (most responsive)");
    case 15: return QStringLiteral("15 minutes");
    case 30: return QStringLiteral("30 minutes");
    case 60: return QStringLiteral("60 minutes (recommended)");
    case 180: return QStringLiteral("3 hours");
    case 360: return QStringLiteral("6 hours (least chatty)");
    default: return QStringLiteral("%1 minutes").arg(minutes);
  }
}

// Maps any stored number to an option the page can show: 100 is 40 away from 60 and 80 away from
// 180, so it gives 60. 10 lies 5 from both 5 and 15 and gives 5. Values beyond the ends give 5 or
// 360.
int closestIntervalOption(std::int64_t minutes) {
  int best = 5;
  for (int option : heartbeatIntervalOptions()) {
    // Strictly nearer only: a tie keeps the smaller option found first.
    if (std::llabs(option - minutes) < std::llabs(best - minutes)) best = option;
  }
  return best;
}

ParallelismView parallelismView(std::optional<std::int64_t> stored, int cpus) {
  ParallelismView v;
  // A count of zero or less is treated as one processor, in the limits and in the text alike.
  cpus = std::max(cpus, 1);
  // With 8 processors the automatic value is 4 and the maximum 16. With one, half rounds down to 0
  // and is raised to 3, and the maximum is raised from 2 to 3 so that the automatic value stays
  // within the slider's range.
  v.autoValue = std::max(cpus / 2, 3);
  v.maximum = std::max(2 * cpus, v.autoValue);
  v.automatic = !stored;
  // A stored number outside the limits is shown at the nearest one: 50 on 8 processors becomes 16.
  // The clamp works on 64 bits before the cast, so a huge number can't wrap into a small one.
  v.value = v.automatic ? v.autoValue
                        : static_cast<int>(std::clamp<std::int64_t>(*stored, v.minimum, v.maximum));
  if (v.automatic) {
    v.detail = QStringLiteral("Auto: %1 (50% of %2 logical threads, minimum 3). Toggle Auto off to override.")
                   .arg(v.autoValue)
                   .arg(cpus);
  } else {
    v.detail = QStringLiteral(
                   "Manual: %1 of %2 logical threads. Higher values finish faster on multi-core boxes but leave "
                   "fewer cores for foreground apps.")
                   .arg(v.value)
                   .arg(cpus);
  }
  return v;
}

bool isValidNotificationEmail(const QString& text) {
  // Anchored, so the whole text must match and surrounding spaces fail; addNotificationEmail()
  // trims first. The domain needs a dot followed by at least two letters, and only ASCII letters
  // are accepted.
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}")));
  return pattern.match(text).hasMatch();
}

// Returns a new list, an error, or neither for blank input, which the caller treats as nothing to
// do. The duplicate check is case-sensitive, so two spellings that differ only in case both stay
// in the list.
EmailAddition addNotificationEmail(const QStringList& current, const QString& typed) {
  const QString text = typed.trimmed();
  if (text.isEmpty()) return {};
  if (!isValidNotificationEmail(text)) return {std::nullopt, QStringLiteral("Please enter a valid email address")};
  if (current.contains(text, Qt::CaseSensitive)) return {std::nullopt, QStringLiteral("This email is already added")};
  QStringList next = current;
  next.append(text);
  return {next, QString()};
}

// Drops every entry equal to the address, duplicates included, and keeps the order of the rest. An
// address that isn't there gives back an equal list.
QStringList removeNotificationEmail(const QStringList& current, const QString& address) {
  QStringList next;
  for (const QString& entry : current) {
    if (entry != address) next.append(entry);
  }
  return next;
}

QString encryptionModeText(bool configured) {
  if (configured) {
    return QStringLiteral(
        "Your encryption key is derived from your passphrase. Corvane cannot access your data — only you can "
        "decrypt it.");
  }
  return QStringLiteral(
      "No passphrase is set, so backups are not encrypted. Set one under Security → Backup Encryption.");
}

// The braces fill the title, the installed text and the not-installed text by position, so their
// order matters. Systems other than Windows share the second set, and the tests require that it
// mentions neither "Windows" nor "toast".
ServiceSectionTexts serviceSectionTexts(HostSystem system) {
  if (system == HostSystem::windows) {
    return {QStringLiteral("Windows Service"),
            QStringLiteral("The Corvane service is registered with Windows and will run scheduled backups even when "
                           "you close this app or log out. It starts automatically at system boot."),
            QStringLiteral("Install the Corvane service to run scheduled backups in the background, continue backups "
                           "when you close this app, and resume automatically after reboot. Requires administrator "
                           "permission.")};
  }
  // No Windows here: the task is kept by the task tools this agent runs by
  // name from the search path, and installing, starting and stopping it go
  // through them (the change itself through an elevated copy of this program).
  return {QStringLiteral("Background Service"),
          QStringLiteral("The Corvane service is registered as the system task CorvaneService: it starts this program "
                         "in the background (with --service) at every system start and runs scheduled backups even "
                         "when you close this app or log out."),
          QStringLiteral("Install the Corvane service to run scheduled backups in the background, continue backups "
                         "when you close this app, and resume automatically after a restart. It is a system task that "
                         "starts this program with --service at system start; installing it needs administrator "
                         "rights on this machine and the task tools on the search path (schtasks, tasklist, "
                         "powershell.exe).")};
}

// The text for other systems is held to the same test as the section texts: no "Windows" and no
// "toast".
QString startOnBootNote(HostSystem system) {
  if (system == HostSystem::windows) {
    return QStringLiteral("Recommended for scheduled backups. Starts Corvane silently in the system tray when you log "
                          "in, so the background service can post Windows toasts and animate the tray icon during "
                          "scheduled runs. Click the tray icon to open the window. Per-user (no admin prompt).");
  }
  // Here the start at login is an entry in the user's autostart folder, and
  // notifications are the tray icon's own messages.
  return QStringLiteral("Recommended for scheduled backups. Starts Corvane silently in the system tray when you log in "
                        "(an entry in your autostart folder), so its tray icon can show notifications and animate "
                        "during scheduled runs. Click the tray icon to open the window. Per-user (no administrator "
                        "rights needed).");
}

// Formats the time as it is given, so the caller converts to local time first. On the 12-hour
// clock hours 0 and 12 both show as 12: 00:05 gives 12:05 AM and 13:05 gives 1:05 PM. The narrow
// no-break space (U+202F) keeps AM or PM on the same line as the time.
QString credentialSavedAtText(const QDateTime& local) {
  const QDate date = local.date();
  const QTime time = local.time();
  const int hour12 = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
  return QStringLiteral("%1 %2, %3 %4:%5\u202F%6")
      .arg(monthAbbreviation(date.month()))
      .arg(date.day())
      .arg(date.year())
      .arg(hour12)
      .arg(time.minute(), 2, 10, QLatin1Char('0'))
      .arg(time.hour() < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

}  // namespace corvane::ui
