/*
 * Turns the text of a Windows path into a local path below a simulated host folder, and answers
 * questions about existence and free space there. The text first loses its long-path prefix, is
 * then recognised as a drive or a share, split and cleared of dots, and finally matched against
 * the entries on disk. The existence check and the statvfs fallback use that same mapping, while
 * free space looks in host.json first. Only the root is kept between calls, so a change on disk
 * shows in the next one.
 */
#include "winhost/host_fs.h"

#include <cstdlib>
#include <fstream>
#include <sys/statvfs.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Where Windows paths go when there is no simulated host: a folder that
// never exists on Linux.
constexpr const char* kNoRoot = "/nonexistent/corvane-no-host-root";

bool isSep(char c) { return c == '\\' || c == '/'; }

// "C:" and "C:\x" pass, but "C:x" does not: a letter and colon must be followed by a separator or
// nothing.
bool isDriveStart(std::string_view p) {
  return p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         (p.size() == 2 || isSep(p[2]));
}

// "\\?\C:\x" -> "C:\x", "\\?\UNC\srv\share" -> "\\srv\share".
std::string_view stripLongPrefix(std::string_view p, std::string& storage) {
  if (p.size() >= 4 && p[0] == '\\' && p[1] == '\\' && p[2] == '?' && p[3] == '\\') {
    std::string_view rest = p.substr(4);
    if (rest.size() >= 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") && isSep(rest[3])) {
      // The share text has to be rebuilt, so the returned view points into `storage`, which the
      // caller must keep alive as long as the view. The other returns point into the caller's own
      // text.
      storage = "\\\\" + std::string(rest.substr(4));
      return storage;
    }
    return rest;
  }
  return p;
}

// Either slash separates, and runs of them leave no empty parts: "\a\\b/" gives "a" and "b".
std::vector<std::string> splitComponents(std::string_view p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (isSep(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is cleared before the next part is
      // collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Drops "." and resolves "..", never above the first `floor` components.
std::vector<std::string> normalise(const std::vector<std::string>& in, std::size_t floor) {
  std::vector<std::string> out;
  for (const auto& c : in) {
    if (c == ".") continue;
    if (c == "..") {
      // With a floor of 2, "srv", "share", "..", "x" gives "srv", "share", "x": the ".." is
      // dropped and the share stays.
      if (out.size() > floor) out.pop_back();
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Folds A to Z only, whatever the locale; bytes of non-ASCII letters must match exactly.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Appends the components to `base`, matching each one exactly, then without
// regard to case, while the folders exist.
fs::path resolveComponents(fs::path cur, const std::vector<std::string>& comps, std::string_view original) {
  // Once one component is missing, nothing below it can exist, so the rest is appended as given
  // without looking at the disk.
  bool existing = true;
  for (const auto& comp : comps) {
    if (existing) {
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link still counts as an entry. An
      // exact match wins at once, even when another entry differs only in case.
      if (fs::symlink_status(cur / comp, ec).type() != fs::file_type::not_found && !ec) {
        cur /= comp;
        continue;
      }
      std::string found;
      int matches = 0;
      if (fs::is_directory(cur, ec)) {
        // Reads the whole folder and does not stop at the first hit, because a second match has to
        // be noticed.
        for (fs::directory_iterator it(cur, ec), end; !ec && it != end; it.increment(ec)) {
          std::string name = it->path().filename().string();
          if (equalsIgnoreCase(name, comp)) {
            ++matches;
            found = name;
          }
        }
      }
      // Asking for "data" where "Data" and "DATA" both exist ends here. Picking one would depend
      // on the order in which the folder is listed.
      if (matches > 1) {
        throw StateError("ambiguous path: '" + std::string(original) + "' has entries differing only in case ('" +
                         comp + "' under " + cur.string() + ")");
      }
      if (matches == 1) {
        cur /= found;
        continue;
      }
      existing = false;
    }
    cur /= comp;
  }
  return cur;
}

// A missing, unreadable or malformed file and a document that is not an object all give nullopt,
// so callers treat them alike and fall back to statvfs.
std::optional<nlohmann::json> readHostJson(const std::optional<fs::path>& file) {
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

std::optional<std::uint64_t> statvfsFree(fs::path p) {
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec)) {
    // The root folder is its own parent; without this check the climb would never end if it could
    // not be found.
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  struct statvfs st {};
  if (p.empty() || ::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  // f_bavail is the space open to unprivileged users, counted in units of f_frsize. It is widened
  // first so the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Compares whole components, so "/data" covers "/data/x" but not "/database".
bool isPathPrefix(const fs::path& prefix, const fs::path& path) {
  auto pi = prefix.begin();
  auto qi = path.begin();
  for (; pi != prefix.end(); ++pi, ++qi) {
    if (pi->empty()) continue;  // trailing separator
    if (qi == path.end() || *pi != *qi) return false;
  }
  return true;
}

}  // namespace

HostFs::HostFs() {
  const char* r = std::getenv("CORVANE_HOST_ROOT");
  if (r != nullptr && *r != '\0') root_ = fs::path(r);
}

HostFs::HostFs(std::optional<fs::path> root) : root_(std::move(root)) {
  if (root_ && root_->empty()) root_.reset();
}

bool HostFs::isWindowsPath(std::string_view path) {
  std::string storage;
  std::string_view p = stripLongPrefix(path, storage);
  if (isDriveStart(p)) return true;
  // Only two backslashes start a share; "//srv/x" is left as a POSIX path.
  return p.size() >= 3 && p[0] == '\\' && p[1] == '\\' && !isSep(p[2]);
}

fs::path HostFs::map(std::string_view path) const {
  std::string storage;
  std::string_view p = stripLongPrefix(path, storage);
  fs::path base = root_ ? *root_ : fs::path(kNoRoot);
  if (isDriveStart(p)) {
    char letter = p[0];
    // Drive folders are named with a capital letter, so "c:\x" and "C:\x" both lead to drives/C.
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    auto comps = normalise(splitComponents(p.substr(2)), 0);
    return resolveComponents(base / "drives" / std::string(1, letter), comps, path);
  }
  if (isWindowsPath(p)) {
    // Server and share are components too; ".." stops at the share.
    auto comps = normalise(splitComponents(p.substr(2)), 2);
    return resolveComponents(base / "unc", comps, path);
  }
  // Hands back the text as it came in, with no dots resolved and no matching by case.
  return fs::path(std::string(path));
}

bool HostFs::exists(std::string_view path) const {
  std::error_code ec;
  // File system errors read as "does not exist", but an ambiguous path still throws StateError out
  // of map().
  return fs::exists(map(path), ec);
}

bool HostFs::driveExists(char letter) const {
  if (!root_) return false;
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return false;
  std::error_code ec;
  return fs::is_directory(*root_ / "drives" / std::string(1, letter), ec);
}

std::optional<fs::path> HostFs::hostJsonPath() const {
  if (!root_) return std::nullopt;
  return *root_ / "host.json";
}

std::optional<std::uint64_t> HostFs::freeBytes(std::string_view path) const {
  auto host = readHostJson(hostJsonPath());
  std::string storage;
  std::string_view p = stripLongPrefix(path, storage);
  if (isDriveStart(p)) {
    // A drive that does not exist has no answer. Without this, statvfsFree would climb to an
    // existing folder and report that one's space.
    if (!driveExists(p[0])) return std::nullopt;
    if (host && host->contains("volumes") && (*host)["volumes"].is_array()) {
      for (const auto& v : (*host)["volumes"]) {
        std::string letter = v.value("letter", "");
        if (!letter.empty() && lowerAscii(letter[0]) == lowerAscii(p[0]) && v.contains("free") &&
            v["free"].is_number_unsigned()) {
          return v["free"].get<std::uint64_t>();
        }
      }
    }
    return statvfsFree(map(path));
  }
  if (!isWindowsPath(p) && host && host->contains("free_space") && (*host)["free_space"].is_object()) {
    fs::path target = fs::path(std::string(path)).lexically_normal();
    std::size_t best = 0;
    std::optional<std::uint64_t> value;
    for (const auto& [prefix, free] : (*host)["free_space"].items()) {
      fs::path pre = fs::path(prefix).lexically_normal();
      // The longest prefix wins: for "/data/x", an entry "/data" (5 characters) beats "/" (1).
      if (free.is_number_unsigned() && isPathPrefix(pre, target) && prefix.size() >= best) {
        best = prefix.size();
        value = free.get<std::uint64_t>();
      }
    }
    if (value) return value;
  }
  return statvfsFree(map(path));
}

}  // namespace corvane
