#pragma once
// The names under which the include roots of a set appear in the manifest's
// relative paths. A root's relative paths begin with its own folder name
// ("/data/Photos" → "Photos/..."), so two roots with the same folder name
// ("/a/Photos" and "/b/Photos") would write entries under the same relative
// paths and overwrite each other's files on restore. The first root keeps its
// name; each later root whose name is already taken (compared ignoring ASCII
// case, as Windows folders are) becomes "<name> (2)", "<name> (3)", ..., the
// first such text not taken. Labels depend only on the list and its order,
// so they are stable from run to run. A file-system root ("/") has no name
// and keeps its paths as they are.
//
// Pure functions; any thread.

#include <string>
#include <vector>

namespace corvane {

// The label of each root, in order: its folder name, or its unique variant.
std::vector<std::string> uniqueRootLabels(const std::vector<std::string>& roots);

// The last component of a root ("" for "/").
std::string rootFolderName(const std::string& root);

// `relativePath` with its leading root name replaced by `label` (unchanged
// when the two are equal or the root has no name).
std::string relabelRelativePath(const std::string& relativePath, const std::string& rootName,
                                const std::string& label);

}  // namespace corvane
