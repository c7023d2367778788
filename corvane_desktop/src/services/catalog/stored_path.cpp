#include "services/catalog/stored_path.h"

#include <cctype>

#include "common/errors.h"

namespace corvane {

namespace {

[[noreturn]] void refuse(const std::string& reason) {
  throw StateError("refusing to restore outside the target folder (" + reason + ")");
}

bool isDriveComponent(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' && std::isalpha(static_cast<unsigned char>(component[0]));
}

}  // namespace

void storedPathComponentViews(const std::string& relativePath, std::vector<std::string_view>& components) {
  components.clear();
  if (relativePath.empty()) refuse("empty path");
  if (relativePath.find('\0') != std::string::npos) refuse("NUL character in path");
  if (relativePath.front() == '/' || relativePath.front() == '\\') refuse("absolute path");
  if (relativePath.back() == '/' || relativePath.back() == '\\') refuse("no file name");
  const std::string_view path(relativePath);
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view current = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (current == "..") refuse("\"..\" in path");
    if (!current.empty() && current != ".") components.push_back(current);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (components.empty()) refuse("no file name");
  if (isDriveComponent(components.front())) refuse("drive in path");
}

std::vector<std::string> storedPathComponents(const std::string& relativePath) {
  // Each component is made once, from its place in the path: this runs for
  // every file a backup stores.
  std::vector<std::string_view> views;
  storedPathComponentViews(relativePath, views);
  return std::vector<std::string>(views.begin(), views.end());
}

std::optional<std::string> unrestorableReason(const std::string& relativePath) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relativePath.find('/', start);
    const std::string name = relativePath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (name.find('\\') != std::string::npos) {
      return "the name \"" + name + "\" holds a backslash, which a restore reads as a folder separator";
    }
    if (name.empty() || name == "." || name == "..") {
      return "the path \"" + relativePath + "\" holds an empty, \".\" or \"..\" name";
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string first = relativePath.substr(0, relativePath.find('/'));
  if (isDriveComponent(first)) {
    return "the name \"" + first + "\" begins like a drive (\"" + first.substr(0, 2) + "\"), which a restore refuses";
  }
  try {
    storedPathComponents(relativePath);
  } catch (const StateError& e) {
    return e.message();
  }
  return std::nullopt;
}

}  // namespace corvane
