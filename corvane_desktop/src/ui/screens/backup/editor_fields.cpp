/*
 * Turns a stored backup set into plain editable values and turns those values back into a set to
 * store. Loading goes through editorFieldsFor, closing through closedEditorFields, and a save
 * through newSetFrom or editedSetFrom. Neither save function checks the values, so editorRefusal
 * has to return none before one is called. The byHand flag, set on loading and by chooseFrequency,
 * tells a set without a date by choice from one whose date is still to be picked, and the summary,
 * the refusals and the saves all read it.
 */
#include "ui/screens/backup/editor_fields.h"

#include <QtCore/QStringList>

#include "ui/helpers/destination_choices.h"
#include "ui/helpers/schedule_text.h"

namespace corvane::ui {

EditorFields editorFieldsFor(const BackupSet& set, const EditorFields& current) {
  EditorFields f;
  f.editedSetId = set.id();
  f.name = QString::fromStdString(set.name());
  QStringList patterns;
  for (const auto& p : set.excludePatterns()) patterns << QString::fromStdString(p);
  f.excludes = patterns.join(QStringLiteral(", "));
  f.includePaths = set.includePaths();
  f.scheduleType = QString::fromStdString(set.scheduleType());
  // A set stored without a time shows 02:00, and a save of any schedule not run by hand then
  // stores that time.
  f.scheduleTime = QString::fromStdString(set.scheduleTime().value_or("02:00"));
  f.dayOfWeek = set.scheduleDayOfWeek().value_or(1);
  f.dayOfMonth = set.scheduleDayOfMonth().value_or(1);
  f.oneTimeDate = scheduleFieldsOf(set).date;
  // Needs the type and the date assigned above: "manual" without a date gives true, "manual" with
  // 2027-01-02 gives false.
  f.byHand = runsByHand(f.scheduleType, f.oneTimeDate);
  f.destinations = set.destinations();
  // Copied before the loop so that the set's own destinations overwrite the earlier text of their
  // kinds, with an empty text when they have no path.
  f.pathFields = current.pathFields;
  for (const auto& d : f.destinations)
    f.pathFields[d.destination()] = QString::fromStdString(d.localPath().value_or(""));
  f.cdp = set.cdpEnabled();
  f.vss = set.vssEnabled();
  f.email = set.emailNotification();
  f.emailOnlyOnFailure = set.emailOnlyOnFailure();
  f.desktopNotification = current.desktopNotification;
  f.missedBackup = current.missedBackup;
  return f;
}

EditorFields closedEditorFields(const EditorFields& current) {
  EditorFields f;
  for (const auto& [kind, text] : current.pathFields) f.pathFields[kind] = QString();
  return f;
}

std::vector<std::string> parseExcludes(const QString& text) {
  std::vector<std::string> out;
  for (const QString& part : text.split(QLatin1Char(','))) {
    const QString trimmed = part.trimmed();
    if (!trimmed.isEmpty()) out.push_back(trimmed.toStdString());
  }
  return out;
}

FolderCount totalStats(const std::vector<std::string>& includePaths, const std::map<std::string, FolderCount>& stats) {
  FolderCount total;
  for (const auto& p : includePaths) {
    auto it = stats.find(p);
    // A folder without a count yet adds nothing, so the total is too low until its count arrives.
    // A path listed twice would be added twice.
    if (it == stats.end()) continue;
    total.bytes += it->second.bytes;
    total.files += it->second.files;
  }
  return total;
}

const std::vector<FrequencyChoice>& frequencyChoices() {
  // Built once on the first call, so the returned reference stays valid for the rest of the
  // program.
  static const std::vector<FrequencyChoice> choices = [] {
    std::vector<FrequencyChoice> out{{QString::fromLatin1(kByHandChoice), QStringLiteral("Manual")}};
    for (const auto& c : scheduleTypeChoices()) out.push_back({QString::fromLatin1(c.value), QString::fromLatin1(c.label)});
    return out;
  }();
  return choices;
}

QString scheduleKindOf(const QString& type) {
  const QString lower = type.toLower();
  return lower == QLatin1String("one_time") ? QStringLiteral("manual") : lower;
}

bool runsByHand(const QString& type, const std::optional<QDate>& date) {
  return scheduleKindOf(type) == QLatin1String("manual") && !date;
}

QString shownFrequency(const EditorFields& f) {
  if (f.byHand) return QString::fromLatin1(kByHandChoice);
  const QString kind = scheduleKindOf(f.scheduleType);
  // Only what the list shows falls back. The held type is untouched, so "fortnightly" shows as
  // "daily" and still saves as "fortnightly".
  return isOfferedScheduleType(kind) ? kind : QStringLiteral("daily");
}

void chooseFrequency(EditorFields& f, const QString& key) {
  f.byHand = key == QLatin1String(kByHandChoice);
  // The key "by_hand" does not reach the type: both it and "manual" hold "manual", and byHand
  // alone tells them apart. The date stays held, so switching back to a one-time schedule finds it
  // again.
  f.scheduleType = f.byHand ? QStringLiteral("manual") : key;
}

QString editorScheduleSummary(const EditorFields& f) {
  if (f.byHand) return QStringLiteral("Manual — runs only when you click Run Now");
  ScheduleFields s;
  s.type = scheduleKindOf(f.scheduleType) == QLatin1String("manual") ? QStringLiteral("manual") : f.scheduleType;
  s.time = f.scheduleTime;
  s.dayOfWeek = f.dayOfWeek;
  s.dayOfMonth = f.dayOfMonth;
  s.date = f.oneTimeDate;
  return scheduleSummary(s);
}

std::optional<QString> editorRefusal(const EditorFields& f, const std::string& backupType) {
  if (f.name.trimmed().isEmpty()) return QStringLiteral("Please enter a backup set name");
  if (backupType == "file" && f.includePaths.empty()) return QStringLiteral("Please add at least one folder to back up");
  if (auto refusal = destinationRefusal(f.destinations, f.includePaths)) return refusal;
  // Last in the order, and reached by "one_time" as well as "manual" because the kind is compared.
  if (scheduleKindOf(f.scheduleType) == QLatin1String("manual") && !f.byHand && !f.oneTimeDate)
    return QStringLiteral("Pick a date for the one-time backup");
  return std::nullopt;
}

namespace {

std::optional<IsoTime> dateOf(const EditorFields& f) {
  // The type is not looked at: a daily schedule still stores a date left over from another
  // frequency.
  if (!f.oneTimeDate || f.byHand) return std::nullopt;
  return scheduleDateOf(*f.oneTimeDate);
}

std::optional<std::string> firstPath(const EditorFields& f) {
  return f.destinations.empty() ? std::nullopt : f.destinations.front().localPath();
}

std::string firstId(const EditorFields& f) {
  // With no destinations the id falls back to the cloud's while firstPath gives none.
  return destinationStoredId(f.destinations.empty() ? BackupDestination::cloud : f.destinations.front().destination());
}

}  // namespace

BackupSet newSetFrom(const EditorFields& f, const std::string& id, FolderCount totals) {
  BackupSetFields n;
  n.id = id;
  n.name = f.name.trimmed().toStdString();
  n.enabled = true;
  n.destinations = f.destinations;
  n.includePaths = f.includePaths;
  n.excludePatterns = parseExcludes(f.excludes);
  n.scheduleType = f.scheduleType.toStdString();
  n.scheduleTime = f.scheduleTime.toStdString();
  n.scheduleDayOfWeek = f.dayOfWeek;
  n.scheduleDayOfMonth = f.dayOfMonth;
  n.scheduleDate = dateOf(f);
  n.fileCount = totals.files;
  n.totalSizeBytes = totals.bytes;
  n.destinationId = firstId(f);
  n.destinationPath = firstPath(f);
  n.cdpEnabled = f.cdp;
  n.vssEnabled = f.vss;
  n.emailNotification = f.email;
  // A failure-only choice left ticked while e-mail is off is stored as false.
  n.emailOnlyOnFailure = f.email && f.emailOnlyOnFailure;
  return BackupSet(std::move(n));
}

BackupSet editedSetFrom(const BackupSet& stored, const EditorFields& f, FolderCount totals) {
  BackupSetChanges c;
  c.name = f.name.trimmed().toStdString();
  c.includePaths = f.includePaths;
  c.excludePatterns = parseExcludes(f.excludes);
  c.scheduleType = f.scheduleType.toStdString();
  // By hand the start time is not shown: the stored one (or none) stays.
  if (!f.byHand) c.scheduleTime = f.scheduleTime.toStdString();
  c.scheduleDayOfWeek = f.dayOfWeek;
  c.scheduleDayOfMonth = f.dayOfMonth;
  c.scheduleDate = dateOf(f);
  // By hand dateOf gives none, and an unset change keeps the stored value, so removing the date
  // needs its own flag.
  c.clearScheduleDate = f.byHand;
  c.fileCount = totals.files;
  c.totalSizeBytes = totals.bytes;
  c.destinations = f.destinations;
  c.destinationId = firstId(f);
  c.destinationPath = firstPath(f);
  c.cdpEnabled = f.cdp;
  c.vssEnabled = f.vss;
  c.emailNotification = f.email;
  c.emailOnlyOnFailure = f.email && f.emailOnlyOnFailure;
  return stored.copyWith(c);
}

}  // namespace corvane::ui
