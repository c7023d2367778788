#include "services/restore/file_tree.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "common/errors.h"

namespace corvane {

namespace {

void collectFiles(const FileTreeNode& node, std::vector<FileTreeNode>& out) {
  for (const auto& child : node.children) {
    if (child.isDirectory) {
      collectFiles(child, out);
    } else {
      out.push_back(child);
    }
  }
}

void moveFiles(FileTreeNode& node, std::vector<FileTreeNode>& out) {
  for (auto& child : node.children) {
    if (child.isDirectory) {
      moveFiles(child, out);
    } else {
      out.push_back(std::move(child));
    }
  }
}

constexpr std::string_view kStoredSeparators = "/\\";

// Calls `visit` with each non-empty component of `path` in order.
template <typename Visit>
void forEachStoredComponent(std::string_view path, Visit&& visit) {
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find_first_of(kStoredSeparators, start), path.size());
    if (end > start) visit(path.substr(start, end - start));
    start = end + 1;
  }
}

std::size_t countFiles(const FileTreeNode& node) {
  std::size_t count = 0;
  for (const auto& child : node.children) count += child.isDirectory ? countFiles(child) : 1;
  return count;
}

void collectDescendants(const FileTreeNode& node, std::vector<FileTreeNode>& out) {
  for (const auto& child : node.children) {
    out.push_back(child);
    if (child.isDirectory) collectDescendants(child, out);
  }
}

}  // namespace

std::vector<FileTreeNode> FileTreeNode::allFiles() const& {
  if (!isDirectory) return {*this};
  std::vector<FileTreeNode> out;
  out.reserve(countFiles(*this));
  collectFiles(*this, out);
  return out;
}

std::vector<FileTreeNode> FileTreeNode::allFiles() && {
  std::vector<FileTreeNode> out;
  if (!isDirectory) {
    out.push_back(std::move(*this));
    return out;
  }
  out.reserve(countFiles(*this));
  moveFiles(*this, out);
  return out;
}

std::vector<FileTreeNode> FileTreeNode::allDescendants() const {
  std::vector<FileTreeNode> out;
  collectDescendants(*this, out);
  return out;
}

std::vector<std::string> splitStoredPath(const std::string& relativePath) {
  std::vector<std::string> parts;
  forEachStoredComponent(relativePath, [&](std::string_view part) { parts.emplace_back(part); });
  return parts;
}

FileTreeNode buildFileTree(const std::vector<ManifestFile>& files) {
  FileTreeNode root("Root", true, "");
  // Folder path ("\0"-joined components) -> index among its parent's
  // children; indexes stay valid while vectors grow, pointers would not.
  std::unordered_map<std::string, std::size_t> folders;
  // A file's folder key and folder path, their room kept from file to file:
  // the components are read where they lie in the path, not split into
  // strings of their own for every file.
  std::string folderKey;
  std::string joined;
  for (const auto& entry : files) {
    if (entry.problem) std::rethrow_exception(entry.problem);
    const std::string_view path(entry.relativePath);
    // The last component names the file; the whole path does when it has
    // no component at all.
    std::string_view name = path;
    std::string_view folderPart;
    if (const std::size_t nameEnd = path.find_last_not_of(kStoredSeparators); nameEnd != std::string_view::npos) {
      const std::size_t cut = path.find_last_of(kStoredSeparators, nameEnd);
      const std::size_t nameStart = cut == std::string_view::npos ? 0 : cut + 1;
      name = path.substr(nameStart, nameEnd + 1 - nameStart);
      folderPart = path.substr(0, cut == std::string_view::npos ? 0 : cut);
    }
    FileTreeNode* current = &root;
    folderKey.clear();
    joined.clear();
    forEachStoredComponent(folderPart, [&](std::string_view part) {
      (folderKey += '\0') += part;
      if (!joined.empty()) joined += '/';
      joined += part;
      auto it = folders.find(folderKey);
      if (it == folders.end()) {
        current->children.emplace_back(std::string(part), true, joined);
        it = folders.emplace(folderKey, current->children.size() - 1).first;
      }
      current = &current->children[it->second];
    });
    current->children.emplace_back(std::string(name), false, entry.relativePath, entry.size, entry.modifiedAt,
                                   entry.storageKey, entry.mode);
  }
  return root;
}

}  // namespace corvane
