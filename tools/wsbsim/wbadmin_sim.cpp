/*
 * Runs one simulated command line and supplies the helpers its verbs share. runWbadmin parses the
 * arguments into Options, settles the refusals and faults common to the start verbs, then hands
 * over to the verb's function and turns exceptions into a failed answer. The verbs resolve their
 * target to a host folder and keep their records as JSON files in the state folder. loadState and
 * saveState take no lock themselves, so a caller that needs a consistent read and write holds a
 * StateLock around them. Folder names, version identifiers and volume GUIDs are computed from
 * time, computer and letter, so later runs can find a backup again.
 */
#include "wbadmin_sim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "common/bytes.h"
#include "hashing/content_hasher.h"
#include "wbadmin_internal.h"

namespace corvane::wsbsim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace detail {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

ToolAnswer fail(int code, const std::string& message) {
  ToolAnswer a;
  a.exitCode = code;
  a.out = kBanner;
  a.err = "ERROR - " + message + "\r\n";
  return a;
}

// The result points into host.volumes, so it is valid only while that vector lives unchanged. It
// is null when the host has no such letter.
const SimVolume* volumeOf(const WbadminHost& host, const std::string& letter) {
  for (const SimVolume& v : host.volumes) {
    if (lower(v.letter) == lower(letter)) return &v;
  }
  return nullptr;
}

// Tries the forms in a fixed order: drive letter, volume GUID path, share, then folder. refusal is
// written exactly when nothing is returned. letter and isVolumeRoot are set according to the form,
// and getVersions depends on the latter.
std::optional<Target> resolveTarget(const std::string& text, const WbadminHost& host, std::string& refusal) {
  Target t;
  t.display = text;
  std::string s = text;
  // Reduces "E:\" or "E:/" to "E:", so a drive root is handled as a volume and never reaches the
  // folder case below.
  if (s.size() == 3 && (s[2] == '\\' || s[2] == '/')) s.pop_back();
  if (s.size() == 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    const std::string letter(1, static_cast<char>(std::toupper(static_cast<unsigned char>(s[0]))));
    const SimVolume* v = volumeOf(host, letter);
    if (!v) {
      refusal = "The backup storage location " + text + " does not exist.";
      return std::nullopt;
    }
    t.root = v->root;
    t.letter = letter;
    t.isVolumeRoot = true;
    return t;
  }
  const std::string l = lower(s);
  // Must stand before the share test, since a GUID path also begins with two backslashes and would
  // be taken for a share.
  if (l.starts_with("\\\\?\\volume{")) {
    for (const SimVolume& v : host.volumes) {
      const std::string guidPath = "\\\\?\\volume" + volumeGuidOf(host.computerName, v.letter) + "\\";
      // volumeGuidOf already returns lower case with braces, so it compares directly with the
      // lowered input. The second comparison accepts the path without its final backslash.
      if (l == guidPath || l + "\\" == guidPath) {
        t.root = v.root;
        t.letter = v.letter;
        t.isVolumeRoot = true;
        return t;
      }
    }
    refusal = "The volume " + text + " was not found.";
    return std::nullopt;
  }
  if (s.starts_with("\\\\")) {
    t.root = host.mapPath(s);
    if (!fs::is_directory(t.root)) {
      refusal = "The network share " + text + " cannot be reached.";
      return std::nullopt;
    }
    return t;
  }
  // Here isVolumeRoot stays false, so getVersions lists nothing for a folder target. The letter
  // comes from the text and is not looked up among the host's volumes.
  if (s.size() > 3 && s[1] == ':' && (s[2] == '\\' || s[2] == '/') && host.knobs.acceptFolderTargets) {
    t.root = host.mapPath(s);
    t.letter = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(s[0]))));
    std::error_code ec;
    fs::create_directories(t.root, ec);
    return t;
  }
  refusal = "The backup target " + text +
            " is not valid. Specify a volume (such as E:), a volume GUID path or a network share.";
  return std::nullopt;
}

// Waits until the lock is free. The folder is created first because O_CREAT makes the file but not
// its parents. O_CLOEXEC keeps a started program from inheriting the descriptor and holding the
// lock longer than this object lives.
StateLock::StateLock(const fs::path& stateDir) {
  fs::create_directories(stateDir);
  fd = ::open((stateDir / "wsb.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + stateDir.string());
}
StateLock::~StateLock() {
  // Closing the descriptor releases the flock; the lock file itself stays.
  if (fd >= 0) ::close(fd);
}

// A missing file and one that does not parse both give the fallback, so callers cannot tell the
// two apart.
json loadState(const WbadminHost& host, const std::string& name, json fallback) {
  std::ifstream in(host.stateDir / name);
  if (!in) return fallback;
  try {
    return json::parse(in);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Writes a temporary file beside the real one and renames it over, so a reader sees either the old
// or the new document in full. The temporary name is fixed, so two writers of the same name must
// be kept apart by the StateLock.
void saveState(const WbadminHost& host, const std::string& name, const json& value) {
  fs::create_directories(host.stateDir);
  const fs::path tmp = host.stateDir / (name + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << value.dump(1);
    // Flushing before the check brings out write errors such as a full disk while the old file is
    // still in place.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  // The stream offers no descriptor, so the file is reopened to push its data to disk before the
  // rename makes it current.
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  fs::rename(tmp, host.stateDir / name);
}

std::map<std::string, std::string> digestTree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file follows links, so the symlink test is what keeps linked files out.
    if (it->is_regular_file() && !it->is_symlink()) {
      // generic_string gives forward slashes, the separator applyPendingRecovery splits at.
      out[fs::relative(it->path(), root).generic_string()] = fileSha256(it->path());
    }
  }
  return out;
}

json folderFacts(const fs::path& folder) {
  struct stat st {};
  // A folder that cannot be examined is reported as JSON null. Otherwise the mask strips the file
  // type: 040755 becomes "0755".
  if (::stat(folder.c_str(), &st) != 0) return nullptr;
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return json{{"mode", mode}, {"owner", static_cast<std::int64_t>(st.st_uid)}};
}

}  // namespace detail

using namespace detail;

std::string fileSha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Sha256 h;
  std::vector<char> buf(1u << 20);
  // The last read usually comes up short and fails the stream, yet gcount still tells how many
  // bytes arrived, so they are hashed before the loop ends. A file of exactly 1 MiB ends with a
  // read of 0 bytes, which is skipped.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n) h.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
  }
  return h.finishHex();
}

namespace {

std::tm utcOf(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string versionIdOf(std::chrono::system_clock::time_point t) {
  const std::tm tm = utcOf(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d-%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min);
  return buf;
}

// Must keep the 24-character shape that versionOfFolder takes apart. Both this name and
// versionIdOf use UTC, so the version read from a folder equals the one computed from the same
// time.
std::string backupFolderOf(std::chrono::system_clock::time_point t) {
  const std::tm tm = utcOf(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Backup %04d-%02d-%02d %02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string volumeGuidOf(const std::string& computer, const std::string& letter) {
  // Lower-casing makes "C" and "c" give the same GUID. Image file names are built from it, so a
  // different seed would leave existing backups unfindable.
  const std::string seed = lower(computer) + "|" + lower(letter);
  const Sha256Digest d = sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
  static const char* hex = "0123456789abcdef";
  std::string out = "{";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 split the first 16 digest bytes into groups of 8, 4, 4, 4
    // and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out + "}";
}

json recordedBackups(const fs::path& stateDir) {
  // loadState uses only the state folder, so a host with nothing else filled in is enough.
  WbadminHost h;
  h.stateDir = stateDir;
  return loadState(h, "backups.json", json::array());
}

ToolAnswer runWbadmin(const std::vector<std::string>& args, const WbadminHost& host) {
  if (args.size() < 2) return fail(1, "A command must be specified.");
  const std::string verb = lower(args[0]) + " " + lower(args[1]);
  Options o;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || (a[0] != '-' && a[0] != '/')) return fail(1, "The parameter " + a + " is not recognised.");
    // Splits at the first colon only, so "-version:03/07/2024-14:15" keeps "03/07/2024-14:15" as
    // its value. An option given twice keeps the last value.
    const std::size_t colon = a.find(':');
    const std::string name = lower(a.substr(1, colon == std::string::npos ? std::string::npos : colon - 1));
    o.values[name] = colon == std::string::npos ? std::string() : a.substr(colon + 1);
  }
  if (!o.has("quiet") && verb.starts_with("start ")) {
    // Without -quiet wbadmin asks before it starts; a null standard input
    // answers no.
    ToolAnswer a;
    a.exitCode = 1;
    a.out = std::string(kBanner) + "Do you want to start the operation?\r\n[Y] Yes [N] No N\r\n\r\n" +
            "The operation was canceled.\r\n";
    return a;
  }
  if (host.knobs.exitCode && *host.knobs.exitCode != 0 && verb.starts_with("start ")) {
    // A failure with nothing on standard error, as wbadmin often reports.
    ToolAnswer a;
    a.exitCode = *host.knobs.exitCode;
    a.out = std::string(kBanner) + "ERROR - The operation stopped before completing.\r\n";
    return a;
  }
  // Lock, file and JSON errors thrown by a verb end here as exit code 1 with their text on
  // standard error.
  try {
    if (verb == "start backup") return startBackup(o, host, false);
    if (verb == "start systemstatebackup") return startBackup(o, host, true);
    if (verb == "start systemstaterecovery") return startSystemStateRecovery(o, host);
    if (verb == "get versions") return getVersions(o, host);
  } catch (const std::exception& e) {
    return fail(1, std::string("The operation ended before completion: ") + e.what());
  }
  return fail(1, "The command " + args[0] + " " + args[1] + " is not recognised.");
}

}  // namespace corvane::wsbsim
