/*
 * Chooses the first usable volume by letter and records why the earlier ones were not taken. Both
 * lists go through normalizeDrive first, so "e:" and "E:\" are one drive in the exclusions and the
 * candidates alike. Nothing is probed here: the decision rests on the facts in each candidate.
 */
#include "services/wsb/staging_drive.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace corvane {

std::string normalizeDrive(const std::string& text) {
  std::string t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  std::size_t start = 0;
  while (start < t.size() && std::isspace(static_cast<unsigned char>(t[start]))) ++start;
  t = t.substr(start);
  // Only one separator directly after the colon is dropped; "E:\x" has four characters and ends as
  // empty text.
  if (t.size() == 3 && (t[2] == '\\' || t[2] == '/')) t.pop_back();
  if (t.size() != 2 || t[1] != ':' || !std::isalpha(static_cast<unsigned char>(t[0]))) return "";
  return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])))) + ":";
}

StagingPick pickStagingDrive(const std::vector<StagingCandidate>& candidates, const std::vector<std::string>& excluded,
                             std::int64_t requiredBytes) {
  std::set<std::string> excludedDrives;
  for (const std::string& e : excluded) {
    const std::string d = normalizeDrive(e);
    // An exclusion that is not a drive excludes nothing.
    if (!d.empty()) excludedDrives.insert(d);
  }
  std::vector<std::pair<std::string, const StagingCandidate*>> ordered;
  std::set<std::string> seen;
  for (const StagingCandidate& c : candidates) {
    const std::string d = normalizeDrive(c.drive);
    // insert() reports false for a letter already seen, so later reports of it are dropped, even
    // if they would qualify.
    if (d.empty() || !seen.insert(d).second) continue;
    // Points into `candidates`, which outlives this list.
    ordered.emplace_back(d, &c);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  StagingPick pick;
  // The order of the tests decides which reason is given: an excluded removable drive is listed as
  // excluded. With C: excluded and 100 bytes required, D: with 50 free is passed over and E: with
  // exactly 100 is taken.
  for (const auto& [drive, c] : ordered) {
    if (excludedDrives.count(drive)) {
      pick.passedOver.push_back(drive + " is critical or part of the backup");
    } else if (!c->fixed) {
      pick.passedOver.push_back(drive + " is not a fixed volume");
    } else if (!c->rootExists) {
      pick.passedOver.push_back(drive + " cannot be reached");
    } else if (c->holdsImageTree) {
      pick.passedOver.push_back(drive + " already holds WindowsImageBackup" +
                                (c->imageTreeWhose.empty() ? std::string() : " (" + c->imageTreeWhose + ")"));
    } else if (c->freeBytes < requiredBytes) {
      pick.passedOver.push_back(drive + " has " + std::to_string(c->freeBytes) + " bytes free, " +
                                std::to_string(requiredBytes) + " needed");
    } else {
      pick.drive = drive;
      // Drives after the chosen one are not examined and get no line.
      return pick;
    }
  }
  // Reached when none qualified: `drive` is empty and each distinct valid drive has its reason.
  return pick;
}

}  // namespace corvane
