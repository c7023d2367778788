/*
 * Turns scan results and stored backup sets into the captions, choices and set fields that the AI
 * Assets tab and its wizard work with. A scan goes through mergeScan into the on/off switches;
 * aiWizardStart makes a selection from the ids switched on, aiChosen narrows it to what is
 * detected, and aiBackupSet builds the set to store. The metadata written there is what later
 * calls read back: isAiBackupSet looks for the mark, and aiWizardStart looks for the candidate ids
 * when the set is edited. Nothing here keeps state, but several functions return pointers into the
 * caller's vectors, which must outlive them and stay unchanged meanwhile.
 */
#include "ui/screens/ai_assets/ai_assets_rules.h"

#include <QtCore/QStringList>

#include <algorithm>

#include "ui/helpers/schedule_text.h"

namespace corvane::ui {

namespace {

// Every field of a stored set, as its constructor takes them.
BackupSetFields fieldsOf(const BackupSet& s) {
  // An edit rebuilds the set from this copy, so a field added to BackupSetFields must be listed
  // here too, or saving in the wizard would reset it to its default. The designated initialisers
  // must follow the order in which the struct declares its fields.
  return BackupSetFields{.id = s.id(),
                         .name = s.name(),
                         .backupType = s.backupType(),
                         .typeMetadata = s.typeMetadata(),
                         .includePaths = s.includePaths(),
                         .excludePatterns = s.excludePatterns(),
                         .enabled = s.enabled(),
                         .scheduleType = s.scheduleType(),
                         .scheduleTime = s.scheduleTime(),
                         .scheduleDayOfWeek = s.scheduleDayOfWeek(),
                         .scheduleDayOfMonth = s.scheduleDayOfMonth(),
                         .scheduleDate = s.scheduleDate(),
                         .lastRun = s.lastRun(),
                         .lastRunStatus = s.lastRunStatus(),
                         .fileCount = s.fileCount(),
                         .totalSizeBytes = s.totalSizeBytes(),
                         .destinations = s.destinations(),
                         .destinationId = std::nullopt,
                         .destinationPath = std::nullopt,
                         .cdpEnabled = s.cdpEnabled(),
                         .vssEnabled = s.vssEnabled(),
                         .emailNotification = s.emailNotification(),
                         .emailOnlyOnFailure = s.emailOnlyOnFailure(),
                         .pausedUntil = s.pausedUntil(),
                         .lastRunLogPath = s.lastRunLogPath(),
                         .owningDeviceId = s.owningDeviceId(),
                         .isRemoteMirror = s.ownedByAnotherDevice(),
                         .lastSyncedAt = s.lastSyncedAt(),
                         .remoteDirty = s.remoteDirty(),
                         .bandwidthLimitKbps = s.bandwidthLimitKbps()};
}

// Days count from 1 (Mon) to 7 (Sun), hence the d - 1 index. A missing day and one outside the
// range both read as Mon, so a stored 9 cannot index past the array.
QString dayName(std::optional<std::int64_t> day) {
  static const char* const names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const std::int64_t d = day.value_or(1);
  return QString::fromLatin1(d >= 1 && d <= 7 ? names[d - 1] : names[0]);
}

}  // namespace

// The match is exact and case-sensitive. An unknown type comes back unchanged, so its group still
// gets a heading.
QString aiAssetTypeLabel(const std::string& assetType) {
  if (assetType == "ai_agent_transcript") return QStringLiteral("Agent transcripts");
  if (assetType == "ai_model") return QStringLiteral("Local model caches");
  if (assetType == "ai_experiment") return QStringLiteral("ML experiments");
  if (assetType == "ai_dataset") return QStringLiteral("Datasets");
  return QString::fromStdString(assetType);
}

QString aiAssetTypeIcon(const std::string& assetType) {
  if (assetType == "ai_agent_transcript") return QStringLiteral("forum");
  if (assetType == "ai_model") return QStringLiteral("psychology");
  if (assetType == "ai_experiment") return QStringLiteral("science");
  if (assetType == "ai_dataset") return QStringLiteral("dataset");
  return QStringLiteral("auto_awesome");
}

QString aiTruncatePath(const QString& path) {
  if (path.size() <= 64) return path;
  // 24 + 3 + 37 is 64, so a shortened path fills the limit exactly: one of 65 characters loses
  // four from the middle and gains the dots. Changing one of the numbers means changing the
  // others.
  return path.left(24) + QStringLiteral("...") + path.right(37);
}

QString aiItemsText(std::int64_t n) {
  return QStringLiteral("%1 item%2").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"));
}

// Missing parts get fallbacks before the type is looked at: 02:00 for the time, Mon for the
// weekday, 1 for the day of the month. A type not matched below, including one that differs only
// in case, is returned as stored.
QString aiScheduleSummary(const BackupSet& set) {
  const QString type = QString::fromStdString(set.scheduleType());
  const QString time = set.scheduleTime() ? QString::fromStdString(*set.scheduleTime()) : QStringLiteral("02:00");
  const QString day = dayName(set.scheduleDayOfWeek());
  if (type == QLatin1String("manual")) return QStringLiteral("manually");
  if (type == QLatin1String("hourly")) return QStringLiteral("every hour");
  if (type == QLatin1String("daily")) return QStringLiteral("daily at ") + time;
  if (type == QLatin1String("weekly")) return QStringLiteral("weekly on %1 at %2").arg(day, time);
  if (type == QLatin1String("biweekly")) return QStringLiteral("every 2 weeks on %1 at %2").arg(day, time);
  if (type == QLatin1String("monthly"))
    return QStringLiteral("monthly on day %1 at %2").arg(set.scheduleDayOfMonth().value_or(1)).arg(time);
  return type;
}

QString aiDestinationSummary(const BackupSet& set) {
  if (set.destinations().empty()) return QStringLiteral("(no destinations)");
  QStringList labels;
  // Labels follow the list order and are not merged, so two local folders show the same label
  // twice.
  for (const DestinationConfig& d : set.destinations())
    labels << QString::fromStdString(destinationLabel(d.destination()));
  return labels.join(QStringLiteral(" + "));
}

QString aiFormatBytes(std::int64_t bytes) {
  if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // The unit < 3 bound keeps the index inside the four units, so sizes past the last step stay in
  // TB: 2048 TB is printed as such. For 1,003,000 bytes the loop does not run, as 979.5 is already
  // below 1024.
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  return QString::number(v, 'f', v < 10 ? 1 : 0) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

bool isAiBackupSet(const BackupSet& set) {
  const auto& m = set.typeMetadata();
  // The metadata is optional and may hold any JSON value, so its shape is checked before the
  // lookup. The boolean check below comes before get for the same reason: a string "true" or a 1
  // does not count as the mark, and get<bool> would throw on it.
  if (!m || !m->is_object()) return false;
  const auto it = m->find("ai_assets");
  return it != m->end() && it->is_boolean() && it->get<bool>();
}

// The result points into `sets` and is null when no set qualifies. It dangles once the vector is
// changed or destroyed, so don't pass a temporary and keep the pointer.
const BackupSet* ownAiBackupSet(const std::vector<BackupSet>& sets) {
  for (const BackupSet& s : sets)
    if (isAiBackupSet(s) && !s.ownedByAnotherDevice()) return &s;
  return nullptr;
}

std::vector<const BackupSet*> mirroredAiBackupSets(const std::vector<BackupSet>& sets) {
  std::vector<const BackupSet*> out;
  for (const BackupSet& s : sets)
    if (isAiBackupSet(s) && s.ownedByAnotherDevice()) out.push_back(&s);
  return out;
}

// Entries are only added, never changed or removed, so the choice for an item that disappears is
// still there when it returns.
void mergeScan(std::map<std::string, bool>& enabled, const std::vector<AiAssetCandidate>& candidates) {
  // An undetected candidate gets no entry (its switch is off and disabled
  // all the same): an entry of false would read as the user's choice and
  // keep the item off once it is found.
  for (const AiAssetCandidate& c : candidates)
    if (c.detected) enabled.try_emplace(c.id, true);
}

std::vector<AiAssetGroup> groupByType(const std::vector<AiAssetCandidate>& candidates, bool detectedOnly) {
  std::vector<AiAssetGroup> groups;
  for (const AiAssetCandidate& c : candidates) {
    // Skipping before the group lookup means that a type with nothing detected gets no empty
    // group.
    if (detectedOnly && !c.detected) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const AiAssetGroup& g) { return g.assetType == c.assetType; });
    if (it == groups.end()) {
      groups.push_back({c.assetType, {}});
      // push_back may reallocate and invalidate `it`, so it is taken again from the end.
      it = groups.end() - 1;
    }
    it->members.push_back(&c);
  }
  return groups;
}

// When editing, the result is a union: the ids switched on in the tab stay selected beside those
// of the stored set. The selection may name ids that are not detected now; aiChosen drops them
// later.
AiWizardStart aiWizardStart(const std::vector<AiAssetCandidate>& candidates, const std::set<std::string>& enabledIds,
                            const std::optional<BackupSet>& existing) {
  AiWizardStart start;
  for (const AiAssetCandidate& c : candidates)
    if (c.detected && enabledIds.count(c.id)) start.selected.insert(c.id);
  if (!existing) return start;
  start.destinations = WizardDestinations{existing->destinations()};
  const ScheduleFields f = scheduleFieldsOf(*existing);
  start.schedule = WizardSchedule{.type = f.type,
                                  .time = f.time.value_or(QStringLiteral("02:00")),
                                  .dayOfWeek = f.dayOfWeek,
                                  .dayOfMonth = f.dayOfMonth,
                                  .oneTimeDate = f.date};
  start.name = QString::fromStdString(existing->name());
  const auto& m = existing->typeMetadata();
  const Json* ids = nullptr;
  if (m && m->is_object()) {
    const auto it = m->find("candidate_ids");
    if (it != m->end()) ids = &*it;
  }
  // A stored id list wins even when it is empty. The include paths are compared only when the list
  // is absent or not an array, and then by exact string, so a path spelled differently does not
  // match.
  if (ids && ids->is_array()) {
    for (const Json& id : *ids)
      if (id.is_string()) start.selected.insert(id.get<std::string>());
  } else {
    const auto& paths = existing->includePaths();
    for (const AiAssetCandidate& c : candidates)
      if (c.sourcePath && std::find(paths.begin(), paths.end(), *c.sourcePath) != paths.end())
        start.selected.insert(c.id);
  }
  return start;
}

// The order is that of the candidates, not of the sorted id set, and it carries over into the
// stored ids and include paths.
std::vector<AiAssetCandidate> aiChosen(const std::vector<AiAssetCandidate>& candidates,
                                       const std::set<std::string>& selected) {
  std::vector<AiAssetCandidate> out;
  for (const AiAssetCandidate& c : candidates)
    if (c.detected && selected.count(c.id)) out.push_back(c);
  return out;
}

Json aiAssetsMetadata(const std::vector<AiAssetCandidate>& chosen) {
  Json ids = Json::array();
  std::int64_t total = 0;
  for (const AiAssetCandidate& c : chosen) {
    ids.push_back(c.id);
    total += c.sizeBytes;
  }
  Json m = Json::object();
  // Without this mark isAiBackupSet would no longer recognise the set, and ownAiBackupSet would
  // pass it over.
  m["ai_assets"] = true;
  m["candidate_ids"] = std::move(ids);
  m["candidate_count"] = static_cast<std::int64_t>(chosen.size());
  m["total_size_bytes"] = total;
  return m;
}

QString aiSuggestedName(const std::optional<std::string>& host) {
  if (!host || host->empty()) return QStringLiteral("AI Assets");
  return QStringLiteral("AI Assets — ") + QString::fromStdString(*host);
}

BackupSet aiBackupSet(const AiSetChoice& choice, const std::optional<BackupSet>& existing, const std::string& newId) {
  std::vector<std::string> includes;
  std::int64_t bytes = 0;
  std::int64_t items = 0;
  for (const AiAssetCandidate& c : choice.chosen) {
    // A candidate without a path adds no include path, yet its size and item count still enter the
    // totals and its id enters the metadata.
    if (c.sourcePath && !c.sourcePath->empty()) includes.push_back(*c.sourcePath);
    bytes += c.sizeBytes;
    items += c.itemCount;
  }
  // The schedule is first applied to a blank set of fields. An edit copies just the schedule
  // values out of it, while a new set uses it as its base.
  BackupSetFields schedule;
  choice.schedule.applyTo(schedule);
  if (existing) {
    // The stored set's every field, then only the wizard's own replaced
    // (copyWith cannot change the type metadata).
    BackupSetFields f = fieldsOf(*existing);
    f.name = choice.name.toStdString();
    // The metadata is replaced as a whole, not merged with the stored object.
    f.typeMetadata = aiAssetsMetadata(choice.chosen);
    f.includePaths = std::move(includes);
    f.scheduleType = schedule.scheduleType;
    f.scheduleTime = schedule.scheduleTime;
    f.scheduleDayOfWeek = schedule.scheduleDayOfWeek;
    f.scheduleDayOfMonth = schedule.scheduleDayOfMonth;
    // The stored instant stays unless the wizard's day differs from it.
    if (scheduleFieldsOf(*existing).date != choice.schedule.oneTimeDate) f.scheduleDate = schedule.scheduleDate;
    f.fileCount = items;
    f.totalSizeBytes = bytes;
    f.destinations = choice.destinations.destinations;
    return BackupSet(std::move(f));
  }
  BackupSetFields f = std::move(schedule);
  // `newId` is used only here; an edit keeps the stored id.
  f.id = newId;
  f.name = choice.name.toStdString();
  f.backupType = "file";
  f.typeMetadata = aiAssetsMetadata(choice.chosen);
  f.includePaths = std::move(includes);
  f.excludePatterns = {"*.tmp", "*.lock"};
  f.enabled = true;
  f.vssEnabled = true;
  f.totalSizeBytes = bytes;
  f.fileCount = items;
  f.destinations = choice.destinations.destinations;
  return BackupSet(std::move(f));
}

}  // namespace corvane::ui
