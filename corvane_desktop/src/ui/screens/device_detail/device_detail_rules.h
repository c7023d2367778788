#pragma once
// The device detail page's texts and rules, without a widget: the byte,
// start-time and last-seen rules, the header line, the identity rows, the
// placeholder record of a device not (yet) listed, the set line, the job
// card's texts and tones, which of the jobs section's four views shows, and
// the alias dialog's check. Pure functions; any thread.
#include <QtCore/QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/backup_set.h"
#include "models/iso_time.h"
#include "models/json_reading.h"
#include "models/registered_device.h"
#include "ui/platform/host_system.h"

namespace corvane::ui {

// What a colour means on this page: green, red, blue (running), amber
// (cancelled) or grey.
enum class DeviceTone { success, failure, running, warning, neutral };

// The byte rule of a job's "total_size": an integer as it is, another
// number truncated, any other value parsed as decimal text (0 when it does
// not parse); under 1 "—", then "0.5 KB", "1.0 MB", "1.00 GB".
QString formatJobBytes(const Json& value);
// The start-time rule: none (absent or null) "—"; an ISO-8601 text shown in
// local time as "Mar 5 09:07"; any other value shown as its text.
QString formatJobTimestamp(const Json* value);
// The last-seen rule, from `lastSeen` to `now`: "never", "just now" (under a
// minute, or in the future), "<m>m ago", "<h>h ago", "<d>d ago", "<d/30>mo ago".
QString lastSeenText(const std::optional<IsoTime>& lastSeen, SystemTime now);
// A time in local time as "YYYY-MM-DD HH:MM:SS".
QString localDateTimeText(SystemTime time);

// The record that stands in for an id not in the list: "(loading)",
// platform "unknown", status "active", registered `now` (UTC), never seen.
RegisteredDevice placeholderDevice(const std::string& id, SystemTime now);
// A device's record as the window shows it. The account is told that this
// machine runs "windows" whatever it runs; on another system this machine's
// own record (`thisDevice`) names the system's platform ("linux") and its
// own system text `osText` instead. Every other record is shown as the
// account lists it.
RegisteredDevice shownDeviceRecord(RegisteredDevice device, bool thisDevice, HostSystem system,
                                   const std::string& osText);
// The Material icon of a platform text.
QString platformIconName(const std::string& platform);
// "<hostname or platform> · agent v<version> · last seen <when>": the
// hostname when the alias is present and not empty (untrimmed), else the platform.
QString deviceHeaderLine(const RegisteredDevice& device, SystemTime now);
// Label and value rows, in order; "Alias" and "OS Version" only when not empty.
std::vector<std::pair<QString, QString>> identityRows(const RegisteredDevice& device);

// The sets of `all` whose owning device is `deviceId`, in list order.
std::vector<const BackupSet*> setsOfDevice(const std::vector<BackupSet>& all, const std::string& deviceId);
// "<n> source path(s) · schedule <type> · <m> destination(s)".
QString setSummaryLine(const BackupSet& set);
// The set's last run status, or "—" without one.
QString setLastRunText(const BackupSet& set);
// The hint shown when the device owns no set.
QString noSetsHint(bool thisDevice);

// What one job card shows.
struct JobCardTexts {
  QString title;
  QString statusIcon;
  DeviceTone iconTone = DeviceTone::neutral;
  std::optional<QString> typePill;    // none: not drawn
  std::optional<QString> statusPill;  // none: not drawn
  DeviceTone statusTone = DeviceTone::neutral;
  QString started;
  std::optional<QString> size;        // none: "total_size" absent or null
};
JobCardTexts jobCardTexts(const Json& job);
// The detail's "recent_jobs" list; empty without a detail, the key or a list.
std::vector<Json> recentJobsOf(const std::optional<Json>& detail);

// Exactly one of these shows under "Recent Backup Jobs".
enum class JobsView { error, firstLoad, cards, empty };
JobsView jobsView(bool hasError, bool loading, bool hasDetail, std::size_t jobCount);

// Why an alias cannot be saved: empty when it can. Control characters (line
// breaks, tabs, escapes) and the invisible marks that reorder text are
// refused: an alias reaches every device's lists and terminals.
QString aliasRefusal(const QString& text);
inline constexpr int kAliasMaxLength = 64;

}  // namespace corvane::ui
