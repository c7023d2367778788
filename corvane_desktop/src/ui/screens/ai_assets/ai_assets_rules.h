#pragma once
// The texts and rules of the AI Assets tab and its wizard, apart from any
// widget: captions per asset type, the shortened path, the set's schedule
// and destination phrases, the wizard's byte format, the switch merge after
// a scan, which set is this device's AI set, what the wizard starts with
// and the set it stores. Pure functions; any thread.
#include <QtCore/QString>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "services/ai_assets/ai_assets_scanner.h"
#include "ui/wizard/wizard_destinations.h"
#include "ui/wizard/wizard_schedule.h"

namespace corvane::ui {

// "Agent transcripts", "Local model caches", "ML experiments", "Datasets",
// any other type as it is.
QString aiAssetTypeLabel(const std::string& assetType);
// The icon of a type's tiles (a sparkle for an unknown type).
QString aiAssetTypeIcon(const std::string& assetType);
// At most 64 characters whole; longer: the first 24, "...", the last 37.
QString aiTruncatePath(const QString& path);
// "<n> item", "s" unless n is 1.
QString aiItemsText(std::int64_t n);
// "manually", "every hour", "daily at 02:00", "weekly on Sun at 02:00", ...
QString aiScheduleSummary(const BackupSet& set);
// The destination kinds' labels joined by " + ", without paths.
QString aiDestinationSummary(const BackupSet& set);
// The wizard's sizes: "<n> B" below 1024; else KB, MB, GB, TB with one
// decimal below 10 and none from 10 on.
QString aiFormatBytes(std::int64_t bytes);

// Whether the set's type metadata holds "ai_assets" true.
bool isAiBackupSet(const BackupSet& set);
// This device's AI set: the first listed AI set that is not a mirror of
// another device's set (a mirror cannot be edited, run or deleted here).
const BackupSet* ownAiBackupSet(const std::vector<BackupSet>& sets);
// The AI sets other devices own, as listed.
std::vector<const BackupSet*> mirroredAiBackupSets(const std::vector<BackupSet>& sets);

// After a scan: a detected id without an entry is switched on; an id with
// an entry keeps the user's choice; an undetected one gets no entry, so it
// is switched on when it is found later.
void mergeScan(std::map<std::string, bool>& enabled, const std::vector<AiAssetCandidate>& candidates);
// Candidates grouped by type, the groups in order of first occurrence.
struct AiAssetGroup {
  std::string assetType;
  std::vector<const AiAssetCandidate*> members;
};
std::vector<AiAssetGroup> groupByType(const std::vector<AiAssetCandidate>& candidates, bool detectedOnly);

// What the wizard opens with: the selection (detected and switched on,
// plus, when editing, the set's "candidate_ids" or the candidates whose
// folder is an include path), and the set's destinations, schedule and
// name (defaults when creating).
struct AiWizardStart {
  std::set<std::string> selected;
  WizardDestinations destinations;
  WizardSchedule schedule{.type = QStringLiteral("weekly"), .time = QStringLiteral("02:00"), .dayOfWeek = 7};
  QString name;
};
AiWizardStart aiWizardStart(const std::vector<AiAssetCandidate>& candidates, const std::set<std::string>& enabledIds,
                            const std::optional<BackupSet>& existing);
// The detected candidates whose id is selected, in list order: an id that
// is not detected now never counts.
std::vector<AiAssetCandidate> aiChosen(const std::vector<AiAssetCandidate>& candidates,
                                       const std::set<std::string>& selected);
// {"ai_assets": true, "candidate_ids", "candidate_count", "total_size_bytes"}.
Json aiAssetsMetadata(const std::vector<AiAssetCandidate>& chosen);
// "AI Assets — <host>", or "AI Assets" without a host name.
QString aiSuggestedName(const std::optional<std::string>& host);

// The set the wizard stores. Creating: a new file set (enabled, VSS on,
// excludes "*.tmp" and "*.lock") under `newId`. Editing: the stored set
// with only the wizard's fields changed (name, destinations, schedule,
// include paths, type metadata, totals), so its switch, pause, e-mail
// choices, upload limit, excludes, owner and last run stay.
struct AiSetChoice {
  std::vector<AiAssetCandidate> chosen;
  WizardDestinations destinations;
  WizardSchedule schedule;
  QString name;  // already defaulted to the suggestion
};
BackupSet aiBackupSet(const AiSetChoice& choice, const std::optional<BackupSet>& existing, const std::string& newId);

}  // namespace corvane::ui
