/*
 * Finds restore points in a set's destination that this machine did not store itself. Each point
 * can have a marker key in a "writers" folder beside "manifests", naming the installation that
 * wrote it, while PointJournal keeps the names this machine wrote in the local settings.
 * foreignPoints compares the listed manifests, the markers and the journal, and its findings feed
 * the refusal and mark texts. A point has to be noted in the journal before a listing that holds
 * it is judged, or it looks like the work of a copy of this installation.
 */
#include "services/storage/point_writers.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/database/local_db.h"
#include "services/storage/storage_log.h"

namespace corvane {

namespace {

constexpr std::string_view kPointJson = ".json";
constexpr const char* kJournalPrefix = "set_points_written:";

// The run number of a point's file name "<n>.json"; nothing for any other.
std::optional<std::int64_t> runNumberOfName(std::string_view name) {
  // A name of just ".json" is refused here, so the digits below are not empty.
  if (name.size() <= kPointJson.size() || !name.ends_with(kPointJson)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - kPointJson.size());
  // Eighteen digits stay below the 64-bit limit of about 9.2e18, so stoll cannot overflow; letters
  // and signs are refused before it could throw.
  if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::stoll(std::string(digits));
}

// The result is a view into the key, so the key's string must outlive it. A key without a slash is
// returned whole.
std::string_view keyLastSegment(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::string pointJournalKey(const std::string& setId) { return kJournalPrefix + setId; }

// Wall-clock milliseconds, since foreignPoints compares this start with the run numbers of points.
std::int64_t journalNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<PointsWritten> parseJournal(const std::string& text) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends as
  // nullopt.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("since") || !j["since"].is_number_integer()) return std::nullopt;
  PointsWritten journal;
  journal.sinceMs = j["since"].get<std::int64_t>();
  if (j.contains("names") && j["names"].is_array()) {
    for (const auto& name : j["names"]) {
      // Entries that are not "<n>.json" strings are dropped one by one; the rest of the journal
      // stays usable.
      if (name.is_string() && runNumberOfName(name.get<std::string>())) journal.names.insert(name.get<std::string>());
    }
  }
  return journal;
}

std::string journalText(const PointsWritten& journal) {
  return nlohmann::json{{"since", journal.sinceMs}, {"names", journal.names}}.dump();
}

}  // namespace

// "a/manifests/17.json" written by "x1" gives "a/writers/17.x1". An empty result means no marker
// applies: the name is not a run number, the installation is empty, or the key is not directly
// inside a "/manifests/" folder.
std::string pointWriterMarkerKey(const std::string& manifestKey, const std::string& installation) {
  static const std::string kManifests = "/manifests/";
  const std::string_view name = keyLastSegment(manifestKey);
  if (!runNumberOfName(name) || installation.empty()) return "";
  const std::size_t folder = manifestKey.size() - name.size();
  // The size test comes first so that the start position given to compare cannot wrap below zero.
  if (folder < kManifests.size() || manifestKey.compare(folder - kManifests.size(), kManifests.size(), kManifests) != 0)
    return "";
  return manifestKey.substr(0, folder - kManifests.size()) + "/writers/" +
         std::string(name.substr(0, name.size() - kPointJson.size())) + "." + installation;
}

std::string pointWritersPrefix(const std::string& manifestsPrefix) {
  static const std::string kManifests = "manifests/";
  if (!manifestsPrefix.ends_with(kManifests)) return "";
  return manifestsPrefix.substr(0, manifestsPrefix.size() - kManifests.size()) + "writers/";
}

// Reverses pointWriterMarkerKey: "a/writers/17.x1" files "x1" under "17.json". Several markers for
// one point gather in its set, and keys that do not fit are skipped.
std::map<std::string, std::set<std::string>> pointWritersIn(const std::vector<std::string>& writerKeys) {
  std::map<std::string, std::set<std::string>> writers;
  for (const std::string& key : writerKeys) {
    const std::string_view name = keyLastSegment(key);
    // The first dot splits the name, so an installation may contain dots itself: "17.a.b" is point
    // 17 by "a.b".
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string point = std::string(name.substr(0, dot)) + std::string(kPointJson);
    const std::string installation(name.substr(dot + 1));
    if (!runNumberOfName(point) || installation.empty()) continue;
    writers[point].insert(installation);
  }
  return writers;
}

void PointJournal::noteWriting(const std::string& setId, const std::string& manifestKey) {
  const std::string name(keyLastSegment(manifestKey));
  if (!runNumberOfName(name)) return;
  // Reading, changing and saving share one transaction, so that another writer's name is not lost
  // between the read and the save.
  db_.db().transaction(
      [&] {
        const std::optional<std::string> stored = db_.getSetting(pointJournalKey(setId));
        std::optional<PointsWritten> journal = stored ? parseJournal(*stored) : std::nullopt;
        // A missing or unreadable journal starts afresh from now. Points with lower run numbers
        // are then not judged, as nothing tells who wrote them.
        if (!journal) journal = PointsWritten{.sinceMs = journalNowMs(), .names = {}};
        // A name already stored needs no second save.
        if (!journal->names.insert(name).second && stored) return;
        db_.saveSetting(pointJournalKey(setId), journalText(*journal));
      },
      true);
}

// Drops names but keeps the start time. A name forgotten while its manifest and our marker are
// still listed would be reported by foreignPoints as another copy's work.
void PointJournal::forget(const std::string& setId, const std::vector<std::string>& manifestKeys) {
  db_.db().transaction(
      [&] {
        const std::optional<std::string> stored = db_.getSetting(pointJournalKey(setId));
        std::optional<PointsWritten> journal = stored ? parseJournal(*stored) : std::nullopt;
        // Nothing is created here: a new journal would set a start time without any point having
        // been written.
        if (!journal) return;
        for (const std::string& key : manifestKeys) journal->names.erase(std::string(keyLastSegment(key)));
        db_.saveSetting(pointJournalKey(setId), journalText(*journal));
      },
      true);
}

// No journal, an unreadable one and a database error all give nullopt, with the last two logged.
// foreignPoints then judges nothing, so a local fault does not refuse a backup by itself.
std::optional<PointsWritten> PointJournal::read(const std::string& setId) {
  try {
    const std::optional<std::string> stored = db_.getSetting(pointJournalKey(setId));
    if (!stored) return std::nullopt;
    std::optional<PointsWritten> journal = parseJournal(*stored);
    if (!journal) logStorage("PointJournal: the journal of the points set " + setId + " wrote does not read; not judged");
    return journal;
  } catch (const std::exception& e) {
    logStorage("PointJournal: the journal of the points set " + setId + " wrote could not be read: " + e.what());
    return std::nullopt;
  }
}

std::vector<ForeignPoint> foreignPoints(const std::vector<std::string>& manifestKeys,
                                        const std::vector<std::string>& writerKeys,
                                        const std::optional<PointsWritten>& journal,
                                        const std::set<std::string>& ours, std::int64_t claimedSinceMs) {
  std::vector<ForeignPoint> out;
  if (!journal) return out;
  // Only points whose manifest is still listed count; a leftover marker alone proves nothing.
  std::set<std::string> listed;
  for (const std::string& key : manifestKeys) {
    const std::string_view name = keyLastSegment(key);
    if (runNumberOfName(name)) listed.insert(std::string(name));
  }
  for (const auto& [name, writers] : pointWritersIn(writerKeys)) {
    if (!listed.contains(name)) continue;  // a marker whose point is gone
    // pointWritersIn keeps only names with a run number, so this dereference has a value.
    const std::int64_t run = *runNumberOfName(name);
    // Both limits must be reached. With a journal since 1000 and a claim since 2000, run 1500 is
    // skipped and run 2000 is judged.
    if (run < journal->sinceMs || run < claimedSinceMs) continue;
    const auto mine = std::find_if(writers.begin(), writers.end(), [&](const std::string& w) { return ours.contains(w); });
    // One marker of ours settles which case applies, even beside others. The point is then foreign
    // only if the journal lacks it, which is how a clone sharing our installation shows itself.
    if (mine != writers.end()) {
      if (!journal->names.contains(name)) out.push_back({name, *mine, true});
    } else {
      out.push_back({name, *writers.begin(), false});
    }
  }
  // Sorted by number because the map's text order would put "10.json" before "9.json"; the lowest
  // run comes first.
  std::sort(out.begin(), out.end(), [](const ForeignPoint& a, const ForeignPoint& b) {
    return *runNumberOfName(a.name) < *runNumberOfName(b.name);
  });
  return out;
}

std::string foreignPointRefusal(const std::string& setName, const std::string& destination,
                                const ForeignPoint& point, std::size_t count) {
  // `count` includes the named point, so 3 reads as "and 2 more".
  const std::string which = count > 1 ? "restore point " + point.name + " and " + std::to_string(count - 1) +
                                            " more there were"
                                      : "restore point " + point.name + " there was";
  if (point.sameInstallation) {
    return "\"" + setName + "\" was not backed up, and nothing was stored: on " + destination + ", " + which +
           " stored by another copy of this installation, which this machine never stored (a machine cloned with "
           "its disk, or this machine folder copied onto another machine that still runs?). Two copies would take "
           "each other's points for their own. On the copy that should not run this set, give it an id of its own "
           "(corvane devices new-id --confirm); then take the set over on the machine that should keep it "
           "(corvane sets take-over \"" + setName + "\" --confirm).";
  }
  // Eight characters are enough to tell installations apart in a message; substr returns a shorter
  // id whole.
  return "\"" + setName + "\" was not backed up, and nothing was stored: on " + destination + ", " + which +
         " stored by another installation (" + point.installation.substr(0, 8) +
         ") under this set's id, which it did not take over. The two sets are kept apart: make this set again "
         "(a new set gets an id of its own), or take it over on the machine that should keep it.";
}

std::string foreignPointMark(const ForeignPoint& point) {
  return point.sameInstallation ? "stored by another copy of this installation" : "stored by another installation";
}

}  // namespace corvane
