#pragma once
// FileTreeNode: the folder tree of one file restore point, for choosing what
// to restore. buildFileTree() turns the manifest's `files` into the tree:
// each relative path is split into components (both "\" and "/" separate,
// so paths backed up on Windows form the same tree here), folders are made
// on the way, and the file node keeps the relative path exactly as stored.
// Children keep the order of first appearance; nothing is sorted; matching
// is exact; two entries with the same path give two file nodes.
//
// Plain values; any thread. Building costs one pass over the files with a
// hash lookup per component.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/iso_time.h"
#include "services/catalog/manifest_info.h"

namespace corvane {

struct FileTreeNode {
  FileTreeNode(std::string name, bool isDirectory, std::string relativePath, std::int64_t size = 0,
               std::optional<IsoTime> modifiedAt = std::nullopt, std::optional<std::string> storageKey = std::nullopt,
               std::optional<std::uint32_t> mode = std::nullopt)
      : name(std::move(name)),
        isDirectory(isDirectory),
        relativePath(std::move(relativePath)),
        size(size),
        modifiedAt(std::move(modifiedAt)),
        storageKey(std::move(storageKey)),
        mode(mode) {}

  std::string name;          // a path component, or "Root"
  bool isDirectory;
  std::string relativePath;  // file: as stored; folder: components joined by "/"; root: empty
  std::int64_t size;         // 0 for folders
  std::optional<IsoTime> modifiedAt;
  std::optional<std::string> storageKey;  // the chunk id of a file
  // A file's permission bits as its manifest entry records them; absent
  // for folders and for entries of manifests written before they were.
  std::optional<std::uint32_t> mode;
  std::vector<FileTreeNode> children;

  // A file: itself. A folder: every file below it, depth first. On a tree
  // about to be dropped the file nodes are moved out, not copied.
  std::vector<FileTreeNode> allFiles() const&;
  std::vector<FileTreeNode> allFiles() &&;
  // Every node below this one, depth first (a child, then its descendants).
  std::vector<FileTreeNode> allDescendants() const;
};

// The tree of a restore point's files (none: a root without children).
// Raises what reading the first malformed entry raised (InvalidArgumentError
// / FormatError: its relative_path, size, modified_at, hash or storage_key
// is missing or of another type); no partial tree is returned.
FileTreeNode buildFileTree(const std::vector<ManifestFile>& files);

// The components of a stored relative path: split at "\" and "/", empty
// components dropped.
std::vector<std::string> splitStoredPath(const std::string& relativePath);

}  // namespace corvane
