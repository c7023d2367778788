/*
 * Takes the folder name of each root path, numbers the names that repeat, and puts the resulting
 * label in place of the name at the front of relative paths.
 */
#include "services/backup/root_labels.h"

#include <unordered_set>

#include "services/backup/exclusion_patterns.h"
#include "services/backup/folder_walk.h"

namespace corvane {

std::string rootFolderName(const std::string& root) {
  const std::string trimmed = trimTrailingSeparators(root);
  if (trimmed == "/") return "";
  const std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::vector<std::string> uniqueRootLabels(const std::vector<std::string>& roots) {
  std::vector<std::string> labels;
  std::unordered_set<std::string> taken;  // lower-cased
  for (const std::string& root : roots) {
    const std::string name = rootFolderName(root);
    std::string label = name;
    if (!name.empty()) {
      // The number goes after the original name, not after the last try: /a/Photos, /b/photos and
      // /c/Photos give "Photos", "photos (2)" and "Photos (3)".
      for (int n = 2; taken.count(asciiLower(label)) > 0; ++n) label = name + " (" + std::to_string(n) + ")";
      taken.insert(asciiLower(label));
    }
    // An empty name is pushed too, without entering taken, so labels[i] belongs to roots[i].
    labels.push_back(label);
  }
  return labels;
}

std::string relabelRelativePath(const std::string& relativePath, const std::string& rootName,
                                const std::string& label) {
  if (rootName.empty() || rootName == label) return relativePath;
  if (relativePath.compare(0, rootName.size(), rootName) != 0) return relativePath;
  return label + relativePath.substr(rootName.size());
}

}  // namespace corvane
