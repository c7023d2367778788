/*
 * Turns a restore point's include roots and files into a plan of target folders, then answers
 * questions about that plan. planOriginalLocation makes one RootRule for each root, matches a
 * file's first path segment against the rules and rewrites the path to suit the rule's target
 * folder. refusedOriginalRoots and countExistingTargets only read the finished plan. A caller has
 * to look at `unavailable` first, since such a plan has no targets and the other two then find
 * nothing to report.
 */
#include "ui/screens/restore/restore_original_location.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "services/backup/root_labels.h"

namespace corvane::ui {

namespace {

// A root without a backslash falls to "/", even a bare "C:", so parentOfRoot("C:") gives "C:/".
char separatorOf(const std::string& path) { return path.find('\\') != std::string::npos ? '\\' : '/'; }

// True for "C:", "C:\" and "C:/", false for "C:\Data". The size test comes first so that the
// indexing stays in range, and the cast is there because isalpha is undefined for negative char
// values.
bool isDriveRoot(const std::string& path) {
  return (path.size() == 2 || (path.size() == 3 && (path[2] == '\\' || path[2] == '/'))) && path[1] == ':' &&
         std::isalpha(static_cast<unsigned char>(path[0]));
}

// The root without trailing separators ("/" and "C:\" stay as they are).
std::string trimmedRoot(const std::string& root, char sep) {
  std::string out = root;
  while (out.size() > 1 && out.back() == sep && !isDriveRoot(out)) out.pop_back();
  return out;
}

// Keeps empty pieces: "/docs" gives "" and "docs", and the leading "" is what lets joinWith
// restore the first separator. The result has at least one piece, so back() on it is valid.
std::vector<std::string> splitAt(const std::string& path, char sep) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = path.find(sep, from);
    pieces.push_back(path.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return pieces;
    from = at + 1;
  }
}

std::string joinWith(const std::vector<std::string>& pieces, char sep) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += sep;
    out += pieces[i];
  }
  return out;
}

// How one include root takes its files.
struct RootRule {
  std::string label;       // what its files' paths begin with; empty: nothing
  std::string folderName;  // what they begin with once restored; empty: nothing
  std::string targetFolder;
};

// For "/b/Photos" labelled "Photos (2)" the rule is {"Photos (2)", "Photos", "/b"}: matched by
// label, written back under the real folder name.
RootRule ruleOf(const std::string& root, const std::string& label) {
  const char sep = separatorOf(root);
  const std::string trimmed = trimmedRoot(root, sep);
  if (label.empty() || trimmed == std::string(1, sep)) return {"", "", std::string(1, sep)};
  // The label ("C:") is dropped and nothing replaces it, because the target folder "C:\" already
  // names the drive.
  if (isDriveRoot(trimmed)) return {label, "", trimmed.substr(0, 2) + sep};
  const std::vector<std::string> pieces = splitAt(trimmed, sep);
  return {label, pieces.back(), parentOfRoot(root)};
}

}  // namespace

std::string parentOfRoot(const std::string& root) {
  const char sep = separatorOf(root);
  const std::string trimmed = trimmedRoot(root, sep);
  if (isDriveRoot(trimmed)) return trimmed.substr(0, 2) + sep;
  std::vector<std::string> pieces = splitAt(trimmed, sep);
  // A one-piece root such as "data" has no parent to give. It stays relative, which
  // refusedOriginalRoots later turns down.
  if (pieces.size() < 2) return trimmed;
  pieces.pop_back();
  const std::string parent = joinWith(pieces, sep);
  // "/docs" leaves only the empty first piece, which joins to "" and stands for "/".
  if (parent.empty()) return std::string(1, sep);
  // "C:\Data" leaves "C:", which on Windows means the current folder of that drive; the separator
  // makes it the drive's root.
  if (isDriveRoot(parent)) return parent.substr(0, 2) + sep;
  return parent;
}

OriginalLocationPlan planOriginalLocation(const std::vector<std::string>& includePaths,
                                          const std::vector<FileTreeNode>& files) {
  OriginalLocationPlan plan;
  if (includePaths.empty()) {
    plan.unavailable = kNoOriginalLocationMessage;
    return plan;
  }
  std::vector<std::string> named;
  named.reserve(includePaths.size());
  for (std::string root : includePaths) {
    std::replace(root.begin(), root.end(), '\\', '/');
    named.push_back(std::move(root));
  }
  // Labels are paired with includePaths by index. The roots go to ruleOf unchanged, since it picks
  // the separator from their backslashes.
  const std::vector<std::string> labels = uniqueRootLabels(named);
  std::vector<RootRule> rules;
  std::optional<std::size_t> nameless;
  for (std::size_t i = 0; i < includePaths.size(); ++i) {
    rules.push_back(ruleOf(includePaths[i], labels[i]));
    if (rules.back().label.empty() && !nameless) nameless = i;
  }
  // Files gather here and reach plan.targets only after the last one has found its root, so a
  // failure halfway leaves no partial plan.
  std::vector<std::vector<FileTreeNode>> perRoot(includePaths.size());
  for (const FileTreeNode& file : files) {
    const std::vector<std::string> segments = splitStoredPath(file.relativePath);
    const std::string first = segments.empty() ? std::string() : segments.front();
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < rules.size() && !match; ++i)
      if (!rules[i].label.empty() && rules[i].label == first) match = i;
    FileTreeNode placed = file;
    if (match) {
      std::string rest;
      for (std::size_t s = 1; s < segments.size(); ++s) (rest += rest.empty() ? "" : "/") += segments[s];
      const std::string& folder = rules[*match].folderName;
      // With label "Photos (2)", "Photos (2)/2.jpg" becomes "Photos/2.jpg". An empty rest means
      // the root is itself a file, and the folder name alone is then its path.
      placed.relativePath = folder.empty() ? rest : rest.empty() ? folder : folder + "/" + rest;
    } else if (nameless) {
      // A root without a label takes whatever the labelled roots did not claim, with the path
      // unchanged.
      match = nameless;
    } else {
      plan.targets.clear();
      plan.unavailable = "Original location unavailable: \"" + first + "\" is none of the folders this backup was "
                         "made from.";
      return plan;
    }
    perRoot[*match].push_back(std::move(placed));
  }
  for (std::size_t i = 0; i < includePaths.size(); ++i) {
    if (perRoot[i].empty()) continue;
    plan.targets.push_back({includePaths[i], rules[i].targetFolder, std::move(perRoot[i])});
  }
  return plan;
}

// Adds a separator only where the folder lacks one: "D:\" with "Work/b/c.txt" gives
// "D:\Work\b\c.txt".
std::string targetPathOf(const OriginalRootTarget& target, const FileTreeNode& file) {
  const char sep = separatorOf(target.targetFolder);
  std::string path = target.targetFolder;
  if (path.empty() || path.back() != sep) path += sep;
  for (const std::string& segment : splitStoredPath(file.relativePath)) (path += segment) += sep;
  if (path.back() == sep) path.pop_back();
  return path;
}

std::optional<std::string> refusedOriginalRoots(const OriginalLocationPlan& plan) {
  for (const OriginalRootTarget& target : plan.targets) {
    std::string root = target.root;
    std::replace(root.begin(), root.end(), '\\', '/');
    const std::vector<std::string> pieces = splitAt(root, '/');
    // Tested on the root as spelled, because "/home/me/../../etc" still counts as absolute.
    const bool dotted =
        std::any_of(pieces.begin(), pieces.end(), [](const std::string& p) { return p == "." || p == ".."; });
    if (dotted || !std::filesystem::path(target.targetFolder).is_absolute())
      return "Original location unavailable: \"" + target.root + "\" is not a full path on this computer.";
  }
  return std::nullopt;
}

std::int64_t countExistingTargets(const OriginalLocationPlan& plan) {
  std::int64_t existing = 0;
  for (const OriginalRootTarget& target : plan.targets) {
    for (const FileTreeNode& file : target.files) {
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link at the target counts as existing.
      // The error_code overload reports a failed lookup through its result instead of throwing.
      if (std::filesystem::exists(std::filesystem::symlink_status(targetPathOf(target, file), ec))) ++existing;
    }
  }
  return existing;
}

}  // namespace corvane::ui
