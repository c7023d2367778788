#pragma once
// The Settings page's rules without widgets: the heartbeat interval shown
// for a stored value, the parallelism row's value, range and texts, the
// notification address list's checks, the encryption mode's text, the
// credential vault's date form and the texts that depend on the system the
// window runs on. Pure; any thread.
#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/platform/host_system.h"

namespace corvane::ui {

// The heartbeat interval's choices, in minutes, in their drop-down order.
const std::vector<int>& heartbeatIntervalOptions();
// The option's text ("5 minutes (most responsive)", ...).
QString heartbeatIntervalLabel(int minutes);
// The option nearest to `minutes` (the settings snapshot reads an
// unparsable stored value as 60); a tie keeps the smaller option.
int closestIntervalOption(std::int64_t minutes);

// The parallelism row for `cpus` logical processors and the stored
// `backup_parallelism` (none: no whole number is stored).
struct ParallelismView {
  bool automatic = true;  // no whole number is stored
  int autoValue = 3;      // max(cpus / 2, 3)
  int value = 3;          // shown: the auto value, or the stored one clamped to the range
  int minimum = 1;
  int maximum = 2;        // max(2 * cpus, autoValue): a one-processor machine still shows 3
  QString detail;         // the muted line under the slider
};
ParallelismView parallelismView(std::optional<std::int64_t> stored, int cpus);

// The notification address list. `addNotificationEmail` answers the new list
// or, when the text is refused, the error to show; empty text changes nothing.
bool isValidNotificationEmail(const QString& text);
struct EmailAddition {
  std::optional<QStringList> list;  // the list to store
  QString error;                    // shown under the field
};
EmailAddition addNotificationEmail(const QStringList& current, const QString& typed);
// The list without every entry equal to `address` (case-sensitive).
QStringList removeNotificationEmail(const QStringList& current, const QString& address);

// The Encryption section's text under "Mode", by whether a pass phrase is set.
QString encryptionModeText(bool configured);

// The background service's section: its title and the text under the
// status box while the task is installed and while it is not. On Windows the
// task is registered with Windows ("Windows Service"); elsewhere the section
// says what the task is on this machine (a system task starting this program
// with "--service" at system start) and what installing it needs
// (administrator rights and the task tools on the search path), naming
// nothing of Windows.
struct ServiceSectionTexts {
  QString title;
  QString installed;
  QString notInstalled;
};
ServiceSectionTexts serviceSectionTexts(HostSystem system);

// The note under "Start in tray at user login": what starting at login gives
// (the tray's notifications and animation during scheduled runs) in the
// system's own terms.
QString startOnBootNote(HostSystem system);

// A credential's save time as "MMM d, y h:mm" + U+202F + "AM"/"PM" (English,
// the machine's local time).
QString credentialSavedAtText(const QDateTime& local);

}  // namespace corvane::ui
