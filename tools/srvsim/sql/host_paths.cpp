/*
 * Translates Windows paths into folders of the simulated host and decides whether one path lies
 * below another. mapHostPath looks at the disk to find the real spelling of each component,
 * whereas comparablePath and pathWithin work on text alone, so they also serve paths that do not
 * exist. Both routes split Windows paths with splitWindows, and so resolve "." and ".." alike.
 */
#include "sql/host_paths.h"

#include <cctype>
#include <vector>

namespace srvsim {

namespace fs = std::filesystem;

bool isWindowsPath(const std::string& p) {
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return true;
  return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

namespace {

// A ".." with nothing left to remove is dropped, so "C:\a\..\..\b" yields just "b" and cannot
// climb out of the drive's folder.
std::vector<std::string> splitWindows(const std::string& p, std::size_t from) {
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = from; i < p.size(); ++i) {
    if (p[i] == '\\' || p[i] == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += p[i];
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  std::vector<std::string> out;
  for (const std::string& s : parts) {
    if (s == ".") continue;
    if (s == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(s);
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

fs::path child(const fs::path& dir, const std::string& name) {
  if (fs::exists(dir / name)) return dir / name;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (lower(entry.path().filename().string()) == lower(name)) return entry.path();
  }
  // No entry matches, or the folder is missing: the name is kept as given, so a file yet to be
  // created still gets a path.
  return dir / name;
}

}  // namespace

fs::path mapHostPath(const fs::path& hostRoot, const std::string& path) {
  if (!isWindowsPath(path)) return fs::path(path);
  fs::path out;
  std::vector<std::string> parts;
  if (path[1] == ':') {
    out = hostRoot / "drives" / std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))));
    parts = splitWindows(path, 2);
  } else {
    out = hostRoot / "unc";
    parts = splitWindows(path, 2);
  }
  for (const std::string& part : parts) out = child(out, part);
  return out;
}

std::string comparablePath(const std::string& path) {
  if (!isWindowsPath(path)) return fs::path(path).lexically_normal().string();
  // A UNC path starts with one backslash because the loop adds the second: "\\Srv\Share" becomes
  // "\\srv\share".
  std::string out = path[1] == ':' ? lower(path.substr(0, 2)) : "\\";
  for (const std::string& part : splitWindows(path, 2)) out += "\\" + lower(part);
  return out;
}

bool pathWithin(const std::string& path, const std::string& prefix) {
  const std::string p = comparablePath(path);
  std::string q = comparablePath(prefix);
  while (q.size() > 1 && (q.back() == '\\' || q.back() == '/')) q.pop_back();
  if (p == q) return true;
  if (p.size() <= q.size() || p.compare(0, q.size(), q) != 0) return false;
  // The prefix must end at a separator: "c:\data2" starts with "c:\data", but its next character
  // is '2', so it is not within.
  return p[q.size()] == '\\' || p[q.size()] == '/';
}

}  // namespace srvsim
