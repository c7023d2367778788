#pragma once
// The backup-set editor's fields and rules, without a widget: the defaults,
// loading a stored set, closing (which keeps the folder statistics), the
// exclude parsing, the totals, the save's refusals in order (the first
// failing rule only) and the set a save stores, new or changed. Pure
// functions over values; any thread.
#include <QtCore/QDate>
#include <QtCore/QString>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "models/destination_config.h"

namespace corvane::ui {

inline constexpr const char* kDefaultExcludes = "node_modules, .git, *.tmp, Thumbs.db";

struct FolderCount {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
};

struct EditorFields {
  std::optional<std::string> editedSetId{};
  QString name{};
  QString excludes = QString::fromLatin1(kDefaultExcludes);
  // The text of each destination kind's path field; a kind's field is made
  // on first use and then kept (closing empties it).
  std::map<BackupDestination, QString> pathFields{};
  std::vector<std::string> includePaths{};
  QString scheduleType = QStringLiteral("daily");
  QString scheduleTime = QStringLiteral("02:00");
  std::int64_t dayOfWeek = 1;
  std::int64_t dayOfMonth = 1;
  std::optional<QDate> oneTimeDate{};
  // The set runs only when started by hand: a "manual" type without a date
  // (as `corvane sets create` and the wizards' "One time / Manual" store it),
  // shown as "Manual"; a held date is then not stored.
  bool byHand = false;
  bool email = true;
  bool emailOnlyOnFailure = false;
  bool desktopNotification = true;  // shown and toggled; no field of the set
  bool missedBackup = true;         // shown and toggled; no field of the set
  bool cdp = false;
  bool vss = true;
  std::vector<DestinationConfig> destinations{DestinationConfig(BackupDestination::cloud)};
};

// The fields of a stored set; the desktop and missed-backup options keep
// their values from `current`, and so do the path fields of kinds the set
// does not use.
EditorFields editorFieldsFor(const BackupSet& set, const EditorFields& current);
// The defaults again; every path field kept but emptied.
EditorFields closedEditorFields(const EditorFields& current);

// Split at commas, each part trimmed, empty parts dropped.
std::vector<std::string> parseExcludes(const QString& text);
// The sums over the include paths whose count is known.
FolderCount totalStats(const std::vector<std::string>& includePaths, const std::map<std::string, FolderCount>& stats);

// The schedule's Frequency list: "Manual" (kByHandChoice: a set that runs
// only when started by hand), then the six types of scheduleTypeChoices
// ("One Time" is "manual" with a date), each with its key and label.
inline constexpr const char* kByHandChoice = "by_hand";
struct FrequencyChoice {
  QString key;
  QString label;
};
const std::vector<FrequencyChoice>& frequencyChoices();
// The held type as the schedulers read it: lower-cased, "one_time" as
// "manual" (both run once on their date, never without one).
QString scheduleKindOf(const QString& type);
// Whether a stored schedule runs only by hand: of kind "manual" without a date.
bool runsByHand(const QString& type, const std::optional<QDate>& date);
// The entry the Frequency list shows: kByHandChoice while the fields run by
// hand, else the kind when it is one of the six types, else "daily".
QString shownFrequency(const EditorFields& fields);
// The fields after the list's entry `key` is chosen ("Manual" holds the type
// "manual"; the other dates, days and times are kept as they are).
void chooseFrequency(EditorFields& fields, const QString& key);
// The summary box: "Manual — runs only when you click Run Now" by hand, else
// scheduleSummary of the fields (a "one_time" type read as "manual").
QString editorScheduleSummary(const EditorFields& fields);

// Why the fields cannot be saved, or none. In order: a blank name ("Please
// enter a backup set name"); a file set without folders ("Please add at least
// one folder to back up"; server sets keep their own sources); the
// destinations (destinationRefusal); a one-time schedule without a date
// ("Pick a date for the one-time backup"; "Manual" needs none). `backupType`
// is the edited set's, "file" when creating.
std::optional<QString> editorRefusal(const EditorFields& fields, const std::string& backupType);

// The new set a save stores, with id `id`. By hand, the set has no date.
BackupSet newSetFrom(const EditorFields& fields, const std::string& id, FolderCount totals);
// The stored set changed by the fields; everything else kept. By hand, a
// stored date is removed and the stored start time (not shown) kept.
BackupSet editedSetFrom(const BackupSet& stored, const EditorFields& fields, FolderCount totals);

}  // namespace corvane::ui
