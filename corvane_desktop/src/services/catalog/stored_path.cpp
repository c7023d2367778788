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
  // Runs for every file a backup stores: the names are looked at in place,
  // and a text is made only for a refusal.
  const std::string_view path(relativePath);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (name.find('\\') != std::string_view::npos) {
      return "the name \"" + std::string(name) + "\" holds a backslash, which a restore reads as a folder separator";
    }
    if (name.empty() || name == "." || name == "..") {
      return "the path \"" + relativePath + "\" holds an empty, \".\" or \"..\" name";
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string_view first = path.substr(0, path.find('/'));
  if (isDriveComponent(first)) {
    return "the name \"" + std::string(first) + "\" begins like a drive (\"" + std::string(first.substr(0, 2)) +
           "\"), which a restore refuses";
  }
  // What else the restore refuses (a NUL character), split into a list each
  // thread keeps, so its room is made once.
  thread_local std::vector<std::string_view> components;
  try {
    storedPathComponentViews(relativePath, components);
  } catch (const StateError& e) {
    components.clear();
    return e.message();
  }
  components.clear();
  return std::nullopt;
}

}  // namespace corvane
