/*
 * Turns the set name or id typed on the command line into backup sets, and a result other than
 * exactly one set into a refusal. The overloads that take a context read the sets from the
 * database and hand them to the overloads that take a list, which hold the matching rules. The
 * lookups return every match, so the one-set rule is applied afterwards, by singleSetProblem.
 */
#include "cli/cli_lookup.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "cli/cli_output.h"
#include "common/errors.h"
#include "common/visible_text.h"

namespace corvane {

std::string lowerCase(const std::string& text) {
  std::string s = text;
  // Works byte by byte; the unsigned char parameter matters because std::tolower is undefined for
  // negative values, which UTF-8 bytes can be as plain char. In the C locale only A-Z change, so
  // "É" and "é" stay different.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<BackupSet> findSetsByName(const std::vector<BackupSet>& sets, const std::string& name) {
  const std::string wanted = lowerCase(name);
  std::vector<BackupSet> matches;
  for (const BackupSet& set : sets)
    if (lowerCase(set.name()) == wanted) matches.push_back(set);
  return matches;
}

std::vector<BackupSet> findSetsByName(CliContext& ctx, const std::string& name) {
  return findSetsByName(ctx.db().getBackupSets(), name);
}

std::vector<BackupSet> findSetsByNameOrId(const std::vector<BackupSet>& sets, const std::string& nameOrId) {
  // Names win over ids: with a set named "7", the argument "7" never reaches the set whose id is
  // 7. Ids are compared exactly, letter case included.
  std::vector<BackupSet> matches = findSetsByName(sets, nameOrId);
  if (!matches.empty()) return matches;
  for (const BackupSet& set : sets)
    if (set.id() == nameOrId) matches.push_back(set);
  return matches;
}

std::vector<BackupSet> findSetsByNameOrId(CliContext& ctx, const std::string& nameOrId) {
  return findSetsByNameOrId(ctx.db().getBackupSets(), nameOrId);
}

std::vector<BackupSet> findSetsForRestore(CliContext& ctx, const std::string& name) {
  std::vector<BackupSet> matches = findSetsByNameOrId(ctx, name);
  if (!matches.empty()) return matches;
  // The listing names such a set; its restore points are still reachable.
  std::string detail;
  for (const LocalDb::UnreadableSetRow& row : ctx.db().unreadableSets())
    if (row.skipped && lowerCase(row.name) == lowerCase(name)) detail = row.detail;
  // No skipped row of that name gave a detail, so the empty result goes back and becomes the
  // ordinary not-found refusal.
  if (detail.empty()) return matches;
  if (auto set = ctx.db().unreadableSetForRestore(name)) {
    // Written straight to standard error, past output() and its escaping, so each text needs
    // oneLineText here.
    std::cerr << "Warning: backup set \"" << oneLineText(set->name()) << "\" (id " << oneLineText(set->id())
              << ") cannot be read whole (" << oneLineText(detail)
              << "); its restore points are read without its include and exclude lists" << std::endl;
    matches.push_back(std::move(*set));
    return matches;
  }
  throw StateError("Backup set \"" + name + "\" cannot be read (" + detail +
                   "), and without its id its restore points cannot be found");
}

std::string backupTypeLabel(const std::string& backupType) {
  if (backupType == "hyperv") return "Hyper-V VM";
  if (backupType == "sql") return "SQL Server";
  if (backupType == "sysstate") return "System State";
  if (backupType == "bmr") return "Bare-Metal Recovery";
  return "Files";
}

std::string pathSuffix(const DestinationConfig& destination) {
  const auto& path = destination.localPath();
  return path && !path->empty() ? " (" + oneLineText(*path) + ")" : "";
}

std::string singleSetProblem(const std::vector<BackupSet>& matches, const std::string& name) {
  if (matches.empty()) return "Backup set \"" + name + "\" not found";
  if (matches.size() > 1) {
    std::string each;
    // The first entry opens with a colon, later ones with a semicolon: ids 3 and 9 give "(2):
    // "Docs" (id 3, this machine's); "docs" (id 9, another device's)".
    for (const BackupSet& set : matches) {
      each += (each.empty() ? ": \"" : "; \"") + set.name() + "\" (id " + set.id() + ", " +
              (set.ownedByAnotherDevice() ? "another device's" : "this machine's") + ")";
    }
    return "Multiple sets named \"" + name + "\" (" + std::to_string(matches.size()) + ")" + each +
           ". To choose one, give its id in place of the name (or rename one of them in the window)";
  }
  return "";
}

bool refuseUnlessOneSet(CliContext& ctx, const std::vector<BackupSet>& matches, const std::string& name) {
  const std::string problem = singleSetProblem(matches, name);
  if (problem.empty()) return false;
  // The problem text holds names unescaped; errorOut escapes them for the text or JSON mode.
  errorOut(ctx, problem);
  return true;
}

}  // namespace corvane
