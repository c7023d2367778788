/*
 * Keeps marks as a map from node address to a running number, so whole folders can be marked or
 * unmarked at once while the files can still be listed in marking order.
 */
#include "ui/screens/restore/file_marks.h"

#include <algorithm>

namespace corvane::ui {

void FileMarks::add(const FileTreeNode* node) {
  // emplace leaves an existing entry alone, so a node marked again keeps its number and is not
  // counted twice; next_ still advances, which only leaves a gap.
  if (order_.emplace(node, next_++).second && !node->isDirectory) ++files_;
  for (const FileTreeNode& child : node->children) add(&child);
}

void FileMarks::remove(const FileTreeNode* node) {
  if (order_.erase(node) && !node->isDirectory) --files_;
  for (const FileTreeNode& child : node->children) remove(&child);
}

void FileMarks::toggle(const FileTreeNode* node) {
  if (isMarked(node)) {
    remove(node);
  } else {
    add(node);
  }
}

void FileMarks::clear() {
  order_.clear();
  files_ = 0;
}

std::vector<FileTreeNode> FileMarks::filesInOrder() const {
  std::vector<std::pair<std::uint64_t, const FileTreeNode*>> files;
  files.reserve(files_);
  for (const auto& [node, seq] : order_) {
    if (!node->isDirectory) files.emplace_back(seq, node);
  }
  // No two entries share a number, so the numbers alone decide the order.
  std::sort(files.begin(), files.end());
  std::vector<FileTreeNode> out;
  out.reserve(files.size());
  for (const auto& entry : files) {
    FileTreeNode copy(entry.second->name, false, entry.second->relativePath, entry.second->size,
                      entry.second->modifiedAt, entry.second->storageKey);
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace corvane::ui
