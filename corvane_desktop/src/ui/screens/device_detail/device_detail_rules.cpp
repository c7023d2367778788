/*
 * Turns device records, backup sets and job JSON into the texts, tones and view choices that the
 * widgets display. A detail response goes through recentJobsOf(), then each job through
 * jobCardTexts(), which calls the byte and start-time formatters; jobsView() decides separately
 * which view appears. JSON is read leniently: a missing key or a value of the wrong type leads to
 * a fallback text or an absent field. Nothing is kept between calls and the current time is passed
 * in, but local-time texts depend on the process's time zone.
 */
#include "ui/screens/device_detail/device_detail_rules.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

namespace corvane::ui {

namespace {

// Casting a NaN or an out-of-range double to an integer is undefined behaviour, so those cases are
// settled before the cast. The limit 9.2e18 lies a little below 2^63 (about 9.223e18), so values
// in that gap already go to the extreme.
std::int64_t clampToInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);  // truncates toward zero
}

// A decimal integer with an optional sign and blanks around it; 0 for
// anything else, an overflow included.
std::int64_t parseDecimal(const QString& text) {
  bool ok = false;
  // Base 10 is given explicitly, so "010" is ten and "0x10" fails to parse instead of being read
  // as hex.
  const qlonglong value = text.trimmed().toLongLong(&ok, 10);
  return ok ? value : 0;
}

// The unsigned test must come first, because is_number_integer() is true for unsigned values as
// well. Without it a count above the signed maximum would turn negative and show as "—". Booleans,
// null, arrays and objects count as 0.
std::int64_t byteCountOf(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return clampToInt64(value.get<double>());
  if (value.is_string()) return parseDecimal(QString::fromStdString(value.get<std::string>()));
  return 0;
}

std::tm localTm(SystemTime time) {
  // The zone may have changed since the last call (a test, a user); glibc's
  // localtime_r reads it only once unless told.
  ::tzset();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return tm;
}

// dump() would put quotes around a string, so strings are taken directly; the number 12 becomes
// "12".
QString textOf(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

// A text value that is present and not empty.
std::optional<QString> nonEmptyText(const Json& job, const char* key) {
  // find() on a value that is not an object returns end(), so such a job simply has no text.
  const auto it = job.find(key);
  if (it == job.end() || !it->is_string()) return std::nullopt;
  QString text = QString::fromStdString(it->get<std::string>());
  if (text.isEmpty()) return std::nullopt;
  return text;
}

}  // namespace

// The unit is chosen from the exact byte count, before rounding: 1048575 bytes give 1023.999 and
// show as "1024.0 KB", while one byte more shows as "1.0 MB". A single byte shows as "0.0 KB".
QString formatJobBytes(const Json& value) {
  const std::int64_t bytes = byteCountOf(value);
  const double b = static_cast<double>(bytes);
  if (bytes < 1) return QStringLiteral("—");
  if (bytes < 1048576) return QString::number(b / 1024.0, 'f', 1) + QStringLiteral(" KB");
  if (bytes < 1073741824) return QString::number(b / 1048576.0, 'f', 1) + QStringLiteral(" MB");
  return QString::number(b / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
}

QString formatJobTimestamp(const Json* value) {
  if (!value || value->is_null()) return QStringLiteral("—");
  const QString text = textOf(*value);
  const auto parsed = IsoTime::parse(text.toStdString());
  // Text that is no timestamp is shown unchanged, so an empty string stays empty and does not
  // become a dash.
  if (!parsed) return text;
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_mon counts from 0 and indexes the table directly. The names are fixed English ones,
  // whatever the locale; the day is not padded, hour and minute are padded to two digits.
  const std::tm tm = localTm(parsed->time);
  return QStringLiteral("%1 %2 %3:%4")
      .arg(QString::fromLatin1(months[tm.tm_mon]))
      .arg(tm.tm_mday)
      .arg(tm.tm_hour, 2, 10, QLatin1Char('0'))
      .arg(tm.tm_min, 2, 10, QLatin1Char('0'));
}

QString lastSeenText(const std::optional<IsoTime>& lastSeen, SystemTime now) {
  if (!lastSeen) return QStringLiteral("never");
  // Each unit comes from an integer division that drops the rest: 59 days / 30 is "1mo ago", 400
  // days is "13mo ago". A time in the future gives negative seconds and so falls under the first
  // limit. Months are the largest unit.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - lastSeen->time).count();
  if (seconds < 60) return QStringLiteral("just now");
  const auto minutes = seconds / 60;
  if (minutes < 60) return QStringLiteral("%1m ago").arg(minutes);
  const auto hours = minutes / 60;
  if (hours < 24) return QStringLiteral("%1h ago").arg(hours);
  const auto days = hours / 24;
  if (days < 30) return QStringLiteral("%1d ago").arg(days);
  return QStringLiteral("%1mo ago").arg(days / 30);
}

QString localDateTimeText(SystemTime time) {
  const std::tm tm = localTm(time);
  // The format needs 19 characters and the terminator for a four-digit year.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return QString::fromLatin1(text);
}

// Alias, versions and last-seen time keep their defaults, so the header line reads "unknown ·
// agent v · last seen never".
RegisteredDevice placeholderDevice(const std::string& id, SystemTime now) {
  RegisteredDevice device;
  device.id = id;
  device.name = "(loading)";
  device.platform = "unknown";
  device.status = "active";
  device.createdAt = IsoTime::inUtc(now);
  return device;
}

RegisteredDevice shownDeviceRecord(RegisteredDevice device, bool thisDevice, HostSystem system,
                                   const std::string& osText) {
  // The record was passed by value, so the changes below do not reach the caller's copy.
  if (!thisDevice || system == HostSystem::windows) return device;
  device.platform = "linux";
  device.osVersion = osText;
  return device;
}

// Matching is exact and case-sensitive: "Windows" gets the generic icon, as do an empty and an
// unknown platform.
QString platformIconName(const std::string& platform) {
  if (platform == "windows") return QStringLiteral("desktop_windows");
  if (platform == "win_server") return QStringLiteral("dns");
  if (platform == "mac") return QStringLiteral("laptop_mac");
  if (platform == "linux") return QStringLiteral("laptop");
  if (platform == "ios") return QStringLiteral("phone_iphone");
  if (platform == "android") return QStringLiteral("phone_android");
  return QStringLiteral("devices");
}

QString deviceHeaderLine(const RegisteredDevice& device, SystemTime now) {
  const bool aliased = device.alias && !device.alias->empty();
  // Both branches are strings inside the device, so the reference binds to one of them without
  // making a copy.
  const std::string& first = aliased ? device.name : device.platform;
  return QString::fromStdString(first) + QStringLiteral(" · agent v") +
         QString::fromStdString(device.displayAgentVersion()) + QStringLiteral(" · last seen ") +
         lastSeenText(device.lastSeenAt, now);
}

std::vector<std::pair<QString, QString>> identityRows(const RegisteredDevice& device) {
  std::vector<std::pair<QString, QString>> rows;
  rows.emplace_back(QStringLiteral("Hostname"), QString::fromStdString(device.name));
  if (device.alias && !device.alias->empty()) {
    rows.emplace_back(QStringLiteral("Alias"), QString::fromStdString(*device.alias));
  }
  rows.emplace_back(QStringLiteral("Platform"), QString::fromStdString(device.platform));
  if (!device.osVersion.empty()) rows.emplace_back(QStringLiteral("OS Version"), QString::fromStdString(device.osVersion));
  rows.emplace_back(QStringLiteral("Agent Version"),
                    QStringLiteral("v") + QString::fromStdString(device.displayAgentVersion()));
  rows.emplace_back(QStringLiteral("Device ID"), QString::fromStdString(device.id));
  rows.emplace_back(QStringLiteral("Status"), QString::fromStdString(device.status));
  rows.emplace_back(QStringLiteral("Registered"), localDateTimeText(device.createdAt.time));
  return rows;
}

// The result points into `all`: it is valid only while that vector lives and is not changed, so do
// not pass a temporary. A set without an owner belongs to no device.
std::vector<const BackupSet*> setsOfDevice(const std::vector<BackupSet>& all, const std::string& deviceId) {
  std::vector<const BackupSet*> owned;
  for (const BackupSet& set : all) {
    if (set.owningDeviceId() && *set.owningDeviceId() == deviceId) owned.push_back(&set);
  }
  return owned;
}

QString setSummaryLine(const BackupSet& set) {
  return QStringLiteral("%1 source path(s) · schedule %2 · %3 destination(s)")
      .arg(set.includePaths().size())
      .arg(QString::fromStdString(set.scheduleType()))
      .arg(set.destinations().size());
}

QString setLastRunText(const BackupSet& set) {
  const auto& status = set.lastRunStatus();
  if (!status || status->empty()) return QStringLiteral("—");
  return QString::fromStdString(*status);
}

QString noSetsHint(bool thisDevice) {
  return thisDevice ? QStringLiteral("No backup sets on this device yet. Open the Backup tab to create one.")
                    : QStringLiteral("This device has not created any backup sets that have synced to your account yet.");
}

// The fields fall back independently of each other, so a job object with no known key still gives
// a card: title "?", a help icon, no pills and "—" as its start.
JobCardTexts jobCardTexts(const Json& job) {
  JobCardTexts texts;
  const std::optional<QString> status = nonEmptyText(job, "status");
  const std::optional<QString> type = nonEmptyText(job, "job_type");
  const std::optional<QString> name = nonEmptyText(job, "backup_set_name");
  // Blanks are trimmed for the test only; " Nightly " is shown with its blanks, while "   " falls
  // through to the job type.
  if (name && !name->trimmed().isEmpty()) texts.title = *name;
  else if (type) texts.title = *type;
  else texts.title = QStringLiteral("?");

  // A missing status becomes an empty text and so ends in the last branch, together with unknown
  // words. The comparison is case-sensitive.
  const QString s = status.value_or(QString());
  if (s == QLatin1String("complete") || s == QLatin1String("completed")) {
    texts.statusIcon = QStringLiteral("check_circle");
    texts.iconTone = texts.statusTone = DeviceTone::success;
  } else if (s == QLatin1String("failed")) {
    texts.statusIcon = QStringLiteral("error");
    texts.iconTone = texts.statusTone = DeviceTone::failure;
  } else if (s == QLatin1String("running")) {
    texts.statusIcon = QStringLiteral("sync");
    texts.iconTone = texts.statusTone = DeviceTone::running;
  } else {
    texts.statusIcon = QStringLiteral("help_outline");
    texts.iconTone = DeviceTone::neutral;
    // Cancelled is the one status whose tones differ: a grey icon beside an amber pill.
    texts.statusTone = s == QLatin1String("cancelled") ? DeviceTone::warning : DeviceTone::neutral;
  }
  texts.typePill = type;
  texts.statusPill = status;
  const auto started = job.find("started_at");
  texts.started = formatJobTimestamp(started == job.end() ? nullptr : &*started);
  const auto size = job.find("total_size");
  // A size of 0 is present, so it shows as "—"; an absent or null size leaves the field unset and
  // the card hides its label.
  if (size != job.end() && !size->is_null()) texts.size = formatJobBytes(*size);
  return texts;
}

// Returns copies, so the jobs do not depend on the detail staying alive. Entries that are not
// objects are skipped: a list of one object and the number 5 gives one job.
std::vector<Json> recentJobsOf(const std::optional<Json>& detail) {
  std::vector<Json> jobs;
  if (!detail || !detail->is_object()) return jobs;
  const auto it = detail->find("recent_jobs");
  if (it == detail->end() || !it->is_array()) return jobs;
  for (const Json& job : *it) {
    if (job.is_object()) jobs.push_back(job);
  }
  return jobs;
}

// The order of the tests is the rule. An error wins even when jobs are known, and a reload that
// already has a detail keeps showing its cards or the empty view instead of the first-load view.
// With no error, load or detail the answer is empty.
JobsView jobsView(bool hasError, bool loading, bool hasDetail, std::size_t jobCount) {
  if (hasError) return JobsView::error;
  if (loading && !hasDetail) return JobsView::firstLoad;
  return jobCount > 0 ? JobsView::cards : JobsView::empty;
}

// Walks UTF-16 units. A character beyond the basic plane arrives as two surrogates, which match
// neither test, so emoji pass. Empty text is accepted, and length is not checked here.
QString aliasRefusal(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // The line and paragraph separators belong to separator categories, not to the control
    // category, so they are named one by one.
    const bool control = c.category() == QChar::Other_Control || u == 0x2028 || u == 0x2029;
    const bool reorders = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E ||
                          u == 0x200F || u == 0x061C;
    if (control || reorders) {
      return QStringLiteral("An alias cannot hold control characters such as line breaks or tabs.");
    }
  }
  return {};
}

}  // namespace corvane::ui
