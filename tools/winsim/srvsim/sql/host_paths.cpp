/*
 * Maps paths onto the simulated host and decides by text alone whether one path lies inside
 * another. pathWithin passes both sides through comparablePath, so Windows paths match whatever
 * their case or slashes, while POSIX paths keep their case.
 */
#include "sql/host_paths.h"

#include <cctype>
#include <vector>

#include "winhost/host_fs.h"

namespace srvsim {

namespace fs = std::filesystem;

namespace {

bool isWindowsPath(const std::string& p) { return corvane::HostFs::isWindowsPath(p); }

}  // namespace

namespace {

// Empty parts vanish, so doubled separators collapse, and ".." at the top stays at the top.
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

}  // namespace

fs::path mapHostPath(const fs::path& hostRoot, const std::string& path) {
  return corvane::HostFs(hostRoot).map(path);
}

std::string comparablePath(const std::string& path) {
  if (!isWindowsPath(path)) return fs::path(path).lexically_normal().string();
  // "D:\Shares\..\Data/x.bak" becomes "d:\data\x.bak"; "\\SRV\Share" becomes "\\srv\share", its
  // first backslash coming from here.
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
  // The next character must be a separator, or "d:\database" would count as inside "d:\data".
  return p[q.size()] == '\\' || p[q.size()] == '/';
}

}  // namespace srvsim
