#include "platform/installation_id.h"

#include <fcntl.h>
#include <time.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include <openssl/evp.h>

#include "common/errors.h"
#include "platform/atomic_file.h"
#include "platform/owner_only.h"
#include "platform/paths.h"
#include "platform/process_liveness.h"

namespace corvane {
namespace {

constexpr const char* kFileName = "installation-id";

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xf]);
  }
  return out;
}

std::string randomId() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("random id failed", "getrandom", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return hex(bytes, sizeof(bytes));
}

// A digest of the operating system's machine id, "" where there is none (a
// container without /etc/machine-id). Only its digest is stored: the machine
// id itself is meant to stay on the machine.
std::string machineFingerprint() {
  static const std::string fingerprint = [] {
    std::ifstream in("/etc/machine-id");
    std::string line;
    if (!in || !std::getline(in, line) || line.empty()) return std::string();
    const std::string salted = "corvane-installation:" + line;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(salted.data(), salted.size(), digest, &len, EVP_sha256(), nullptr) != 1) return std::string();
    return hex(digest, 16);
  }();
  return fingerprint;
}

bool isIdText(const std::string& id) { return isInstallationIdText(id); }

// What the id file holds: nothing (no file), a valid id with the rest of
// its document, or something that is no id (emptied, cut short, written
// over). A file that cannot be read at all raises FileSystemError.
struct IdFile {
  enum class State { absent, valid, damaged } state = State::absent;
  std::string id;
  nlohmann::ordered_json doc;
};

IdFile readIdFile(const std::filesystem::path& file) {
  IdFile out;
  const std::optional<Bytes> bytes = readFileIfExists(file);
  if (!bytes) return out;
  out.state = IdFile::State::damaged;
  try {
    out.doc = nlohmann::ordered_json::parse(bytes->begin(), bytes->end());
    if (!out.doc.is_object()) return out;
    const std::string id = out.doc.value("id", "");
    if (!isIdText(id)) return out;
    out.id = id;
    out.state = IdFile::State::valid;
  } catch (const nlohmann::json::exception&) {
  }
  return out;
}

void writeIdFile(const std::filesystem::path& file, const nlohmann::ordered_json& doc) {
  const std::string text = doc.dump() + "\n";
  writeFileAtomic(file, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kOwnerOnlyFileMode);
}

nlohmann::ordered_json newIdDocument(const std::string& id) {
  nlohmann::ordered_json doc;
  doc["id"] = id;
  doc["machine"] = machineFingerprint();
  return doc;
}

// How many machine ids one file records having met, at most.
constexpr std::size_t kMachinesSeenKept = 16;

// The id stays whatever machine id the system reports now: an agent run
// from a rescue system, a chroot or a container that mounts the machine
// folder, or a machine whose machine id was made anew, is still this
// installation. A machine id the file has not met yet is recorded beside
// the id and said once per process; a folder copied onto a second machine
// that still runs is told apart where the two store (a point this machine
// never recorded storing), not here.
void noteMachine(const std::filesystem::path& file, IdFile& read) {
  const std::string here = machineFingerprint();
  const std::string first = read.doc.value("machine", "");
  if (here.empty() || first.empty() || here == first) return;
  nlohmann::ordered_json& seen = read.doc["machines_seen"];
  if (!seen.is_array()) seen = nlohmann::ordered_json::array();
  for (const auto& m : seen) {
    if (m.is_string() && m.get<std::string>() == here) return;
  }
  std::fprintf(stderr,
               "installation: this system's machine id differs from the one the installation id %s was made under "
               "(a rescue system, a container, a machine id made anew, or a copy of this machine folder); the id is "
               "kept\n",
               read.id.substr(0, 8).c_str());
  if (seen.size() >= kMachinesSeenKept) return;
  seen.push_back(here);
  try {
    writeIdFile(file, read.doc);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "installation: the new machine id could not be recorded in %s (%s)\n", file.c_str(),
                 e.what());
  }
}

std::mutex copyMutex;
InstallationIdCopy& registeredCopy() {
  static InstallationIdCopy copy;
  return copy;
}

// The copy of the folder's id that the machine database keeps; nothing
// when none is registered, kept or readable.
std::optional<std::string> keptCopy(const std::filesystem::path& folder) {
  InstallationIdCopy copy;
  {
    std::lock_guard<std::mutex> lock(copyMutex);
    copy = registeredCopy();
  }
  if (!copy) return std::nullopt;
  try {
    std::optional<std::string> id = copy(folder);
    if (id && isIdText(*id)) return id;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "installation: the copy of the id kept in the machine database could not be read (%s)\n",
                 e.what());
  }
  return std::nullopt;
}

// Holds the lock that serialises reading and writing one folder's id file
// between processes.
class FolderIdLock {
 public:
  explicit FolderIdLock(const std::filesystem::path& folder) {
    const std::filesystem::path lockPath = folder / (std::string(kFileName) + ".lock");
    fd_ = openOwnerOnlyFile(lockPath, O_RDWR | O_CREAT);
    if (fd_ < 0) throw FileSystemError("open failed", lockPath.string(), errno);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (::fcntl(fd_, F_SETLKW, &fl) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        ::close(fd_);
        throw FileSystemError("lock failed", lockPath.string(), error);
      }
    }
  }
  ~FolderIdLock() { ::close(fd_); }
  FolderIdLock(const FolderIdLock&) = delete;
  FolderIdLock& operator=(const FolderIdLock&) = delete;

 private:
  int fd_ = -1;
};

// The folder's id: the one its file holds, kept whatever happens around it.
// A file that is missing or damaged gets back the copy the machine database
// keeps; only a folder that never had an id (no file, no copy) gets a new
// one. A damaged file without a copy, or a file that cannot be read and no
// copy, raises: a new id then would make every set this machine made
// another device's for good.
std::string readOrCreateId(const std::filesystem::path& folder) {
  createOwnerOnlyFolders(folder);
  const std::filesystem::path file = folder / kFileName;
  // Two processes starting at once must agree.
  FolderIdLock lock(folder);
  IdFile read;
  try {
    read = readIdFile(file);
  } catch (const std::exception& e) {
    if (std::optional<std::string> copy = keptCopy(folder)) {
      std::fprintf(stderr, "installation: %s cannot be read (%s); the copy the machine database keeps is used\n",
                   file.c_str(), e.what());
      return *copy;
    }
    throw;
  }
  if (read.state == IdFile::State::valid) {
    noteMachine(file, read);
    return read.id;
  }
  if (std::optional<std::string> copy = keptCopy(folder)) {
    std::fprintf(stderr, "installation: %s %s; the id is put back from the copy the machine database keeps\n",
                 file.c_str(), read.state == IdFile::State::absent ? "is missing" : "is damaged");
    writeIdFile(file, newIdDocument(*copy));
    return *copy;
  }
  if (read.state == IdFile::State::damaged) {
    throw StateError("The installation id file " + file.string() +
                     " is damaged and the machine database keeps no copy of it. This machine's backup sets are known "
                     "by that id, so no new one is made: put the file back from a backup of this folder, or remove "
                     "it to give this installation a new id (its sets then become another device's, to be taken "
                     "over).");
  }
  const std::string id = randomId();
  writeIdFile(file, newIdDocument(id));
  return id;
}

// The ids read or made so far, by machine folder.
std::mutex knownMutex;
// Set while this thread makes an id: writing it names a temporary file,
// whose name must not ask for the id again.
thread_local bool makingId = false;
std::map<std::string, std::string>& knownIds() {
  static std::map<std::string, std::string> known;
  return known;
}

constexpr std::uint64_t kHolderDigitsModulus = 1000000000ULL;

// FNV-1a of `text`, cut to 9 digits.
std::string nineDigits(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char out[16];
  std::snprintf(out, sizeof out, "%09llu", static_cast<unsigned long long>(hash % kHolderDigitsModulus));
  return out;
}

std::string withoutDashes(std::string text) {
  std::erase(text, '-');
  return text;
}

bool isHexText(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A boot id of 32 hex digits as the kernel writes it (8-4-4-4-12).
std::string dashedBoot(std::string_view compact) {
  if (compact.size() != 32 || !isHexText(compact)) return std::string(compact);
  std::string out(compact);
  for (const std::size_t at : {20u, 16u, 12u, 8u}) out.insert(at, "-");
  return out;
}

// How long this machine has been up (its boot's age); zero when unknown.
std::chrono::milliseconds timeSinceBoot() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// Whether `holder` names a boot other than this one.
bool holderOfAnotherBoot(const ProcessHolder& holder) {
  if (holder.boot.empty()) return false;
  const std::string boot = localBootId();
  return !boot.empty() && holder.boot != boot;
}

}  // namespace

std::string installationIdIn(const std::filesystem::path& machineFolder) {
  const std::string key = machineFolder.lexically_normal().string();
  {
    std::lock_guard<std::mutex> lock(knownMutex);
    const auto it = knownIds().find(key);
    if (it != knownIds().end()) return it->second;
  }
  // One thread makes the id at a time; the table stays free meanwhile, since
  // writing the file names a temporary, which asks knownInstallationId().
  static std::mutex creating;
  std::lock_guard<std::mutex> create(creating);
  // Read under the folder's lock: a process creating the id at this moment
  // is waited for, so every process of one machine folder gets one id.
  struct Making {
    Making() { makingId = true; }
    ~Making() { makingId = false; }
  } making;
  const std::string id = readOrCreateId(machineFolder);
  std::lock_guard<std::mutex> lock(knownMutex);
  return knownIds().emplace(key, id).first->second;
}

void setInstallationIdCopy(InstallationIdCopy copy) {
  std::lock_guard<std::mutex> lock(copyMutex);
  registeredCopy() = std::move(copy);
}

bool isInstallationIdText(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string replaceInstallationIdIn(const std::filesystem::path& machineFolder) {
  const std::string key = machineFolder.lexically_normal().string();
  static std::mutex replacing;
  std::lock_guard<std::mutex> one(replacing);
  std::string id;
  {
    struct Making {
      Making() { makingId = true; }
      ~Making() { makingId = false; }
    } making;
    createOwnerOnlyFolders(machineFolder);
    FolderIdLock lock(machineFolder);
    id = randomId();
    writeIdFile(machineFolder / kFileName, newIdDocument(id));
  }
  std::lock_guard<std::mutex> lock(knownMutex);
  knownIds()[key] = id;
  return id;
}

std::optional<std::string> knownInstallationId() {
  const std::filesystem::path folder = paths::machineDataDir();
  const std::string key = folder.lexically_normal().string();
  std::lock_guard<std::mutex> lock(knownMutex);
  const auto it = knownIds().find(key);
  if (it != knownIds().end()) return it->second;
  // The file is written whole (atomically): a read needs no lock.
  IdFile read;
  try {
    read = readIdFile(folder / kFileName);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (read.state != IdFile::State::valid) return std::nullopt;
  knownIds().emplace(key, read.id);
  return read.id;
}

std::string installationId() { return installationIdIn(paths::machineDataDir()); }

std::string ProcessHolder::text() const {
  std::string out = "pid " + std::to_string(pid);
  if (!installation.empty()) {
    std::string mine;
    try {
      mine = installationId();
    } catch (const std::exception&) {
    }
    if (installation != mine) out += " of installation " + installation.substr(0, 8);
  }
  return out;
}

ProcessHolder thisProcessHolder() {
  ProcessHolder h;
  h.installation = installationId();
  h.boot = localBootId();
  h.pid = static_cast<std::int64_t>(::getpid());
  h.start = processStartTime(h.pid).value_or(0);
  return h;
}

HolderVerdict judgeHolder(const ProcessHolder& holder) {
  if (holder.installation.empty()) return HolderVerdict::foreign;
  std::string mine;
  try {
    mine = installationId();
  } catch (const std::exception&) {
    return HolderVerdict::foreign;
  }
  if (holder.installation != mine) return HolderVerdict::foreign;
  const std::string boot = localBootId();
  if (!holder.boot.empty() && !boot.empty() && holder.boot != boot) return HolderVerdict::gone;
  return processStillRuns(holder.pid, holder.start) ? HolderVerdict::alive : HolderVerdict::gone;
}

void writeHolder(nlohmann::json& into, const ProcessHolder& holder) {
  into["installation"] = holder.installation;
  into["boot"] = holder.boot;
  into["pid"] = holder.pid;
  into["start"] = holder.start;
}

bool holderHolds(const ProcessHolder& holder, std::optional<std::chrono::milliseconds> sinceRefresh,
                 std::chrono::milliseconds staleAfter) {
  switch (judgeHolder(holder)) {
    case HolderVerdict::alive:
      return true;
    case HolderVerdict::gone:
      // A holder of this installation under another boot is this machine's
      // past only when its record is older than this boot. One refreshed
      // since this boot began runs elsewhere under this installation's id
      // (a copy of this machine folder on a second machine that still
      // runs): judged by its refresh time, never as gone.
      if (sinceRefresh && holderOfAnotherBoot(holder) && *sinceRefresh < timeSinceBoot()) break;
      return false;
    case HolderVerdict::foreign:
      break;
  }
  if (!sinceRefresh) return true;
  const auto age = sinceRefresh->count();
  return age < staleAfter.count() && -age < staleAfter.count();
}

std::string holderTag(const ProcessHolder& holder) {
  return std::to_string(holder.start) + "." + withoutDashes(holder.boot) + "." + holder.installation;
}

std::optional<ProcessHolder> parseHolderTag(std::string_view text) {
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos || first == 0 || first > 20) return std::nullopt;
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view start = text.substr(0, first);
  const std::string_view boot = text.substr(first + 1, second - first - 1);
  const std::string_view installation = text.substr(second + 1);
  if (start.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (!isHexText(boot) || !isIdText(std::string(installation))) return std::nullopt;
  ProcessHolder h;
  try {
    h.start = std::stoull(std::string(start));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  h.boot = dashedBoot(boot);
  h.installation = std::string(installation);
  return h;
}

std::string holderDigits() {
  // Until there is an id, the names of this process carry digits of its own
  // that no reader takes for its installation's. A machine folder that
  // exists gets its id here (a name is never the reason to make the folder
  // itself); one that cannot hold it is not asked again.
  static const std::string unknown = nineDigits(randomId());
  // Writing the id names a temporary file itself: that name takes the
  // unknown digits.
  std::optional<std::string> id = knownInstallationId();
  if (!id && !makingId) {
    static std::mutex mutex;
    static std::set<std::string> refused;
    const std::filesystem::path folder = paths::machineDataDir();
    std::error_code ec;
    std::lock_guard<std::mutex> lock(mutex);
    if (std::filesystem::is_directory(folder, ec) && !refused.count(folder.string())) {
      try {
        id = installationIdIn(folder);
      } catch (const std::exception& e) {
        refused.insert(folder.string());
        std::fprintf(stderr, "installation: no id in %s (%s); temporary names name no installation\n",
                     folder.c_str(), e.what());
      }
    }
  }
  return (id ? nineDigits(*id) : unknown) + nineDigits(localBootId());
}

HolderVerdict judgeHolderDigits(std::string_view digits, std::int64_t pid, std::uint64_t start) {
  if (digits.size() != 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return HolderVerdict::foreign;
  }
  const std::optional<std::string> id = knownInstallationId();
  if (!id || digits.substr(0, 9) != nineDigits(*id)) return HolderVerdict::foreign;
  if (digits.substr(9) != nineDigits(localBootId())) return HolderVerdict::gone;
  return processStillRuns(pid, start) ? HolderVerdict::alive : HolderVerdict::gone;
}

ProcessHolder readHolder(const nlohmann::json& from) {
  ProcessHolder h;
  if (!from.is_object()) return h;
  auto str = [&](const char* key) {
    const auto it = from.find(key);
    return it != from.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  h.installation = str("installation");
  h.boot = str("boot");
  if (const auto it = from.find("pid"); it != from.end() && it->is_number_integer()) h.pid = it->get<std::int64_t>();
  if (const auto it = from.find("start"); it != from.end() && it->is_number_unsigned()) h.start = it->get<std::uint64_t>();
  else if (it != from.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) h.start = static_cast<std::uint64_t>(it->get<std::int64_t>());
  return h;
}

}  // namespace corvane
