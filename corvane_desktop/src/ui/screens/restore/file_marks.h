#pragma once
// FileMarks: the files and folders marked on the Select Files step, in the
// order they were marked. Marking a node marks it and every node below it;
// unmarking one unmarks it and every node below it; nothing above changes
// (a folder keeps its own mark when one of its files is unmarked, and is not
// marked when all its files are marked one by one). A node marked again
// keeps its first place. Only files count and only files are restored;
// folder marks serve to mark or unmark everything below at once.
//
// Nodes are known by address: they belong to one tree that outlives the
// marks (clear() before the tree goes). Cost: one hash entry per marked
// node; a toggle walks the nodes below once. GUI thread.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "services/restore/file_tree.h"

namespace corvane::ui {

class FileMarks {
 public:
  bool isMarked(const FileTreeNode* node) const { return order_.count(node) != 0; }
  // Marks or unmarks `node` and everything below it.
  void toggle(const FileTreeNode* node);
  void clear();
  bool empty() const { return order_.empty(); }
  std::size_t markedFiles() const { return files_; }
  // The marked files, in marking order (copies; folders left out).
  std::vector<FileTreeNode> filesInOrder() const;

 private:
  void add(const FileTreeNode* node);
  void remove(const FileTreeNode* node);

  std::unordered_map<const FileTreeNode*, std::uint64_t> order_;
  std::uint64_t next_ = 0;
  std::size_t files_ = 0;
};

}  // namespace corvane::ui
