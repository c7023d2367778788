#include "services/restore/file_tree.h"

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
  std::string current;
  for (char c : relativePath) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

FileTreeNode buildFileTree(const std::vector<ManifestFile>& files) {
  FileTreeNode root("Root", true, "");
  // Folder path ("\0"-joined components) -> index among its parent's
  // children; indexes stay valid while vectors grow, pointers would not.
  std::unordered_map<std::string, std::size_t> folders;
  for (const auto& entry : files) {
    if (entry.problem) std::rethrow_exception(entry.problem);
    const std::string& relativePath = entry.relativePath;

    std::vector<std::string> parts = splitStoredPath(relativePath);
    if (parts.empty()) parts.push_back(relativePath);
    FileTreeNode* current = &root;
    std::string folderKey;
    std::string joined;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      folderKey += '\0' + parts[i];
      joined += (joined.empty() ? "" : "/") + parts[i];
      auto it = folders.find(folderKey);
      if (it == folders.end()) {
        current->children.emplace_back(parts[i], true, joined);
        it = folders.emplace(folderKey, current->children.size() - 1).first;
      }
      current = &current->children[it->second];
    }
    current->children.emplace_back(parts.back(), false, relativePath, entry.size, entry.modifiedAt, entry.storageKey);
  }
  return root;
}

}  // namespace corvane
