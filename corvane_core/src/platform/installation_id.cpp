#include "platform/installation_id.h"

#include <fcntl.h>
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

bool isIdText(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The id the file holds when it is ours and was made on this machine.
std::string readValidId(const std::filesystem::path& file) {
  const std::optional<Bytes> bytes = readFileIfExists(file);
  if (!bytes) return "";
  try {
    const nlohmann::json doc = nlohmann::json::parse(bytes->begin(), bytes->end());
    const std::string id = doc.value("id", "");
    if (!isIdText(id)) return "";
    const std::string machine = doc.value("machine", "");
    const std::string here = machineFingerprint();
    // A folder copied from another machine (its machine id differs): that
    // machine keeps the id, this one needs its own.
    if (!machine.empty() && !here.empty() && machine != here) {
      std::fprintf(stderr, "installation: the machine folder was made on another machine; this one gets an id of its own\n");
      return "";
    }
    return id;
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

std::string readOrCreateId(const std::filesystem::path& folder) {
  createOwnerOnlyFolders(folder);
  const std::filesystem::path file = folder / kFileName;
  // Two processes starting at once must agree: a lock file serialises the
  // check and the write between processes of this machine folder.
  const std::filesystem::path lockPath = folder / (std::string(kFileName) + ".lock");
  const int lockFd = openOwnerOnlyFile(lockPath, O_RDWR | O_CREAT);
  if (lockFd < 0) throw FileSystemError("open failed", lockPath.string(), errno);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lockFd};
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  while (::fcntl(lockFd, F_SETLKW, &fl) != 0) {
    if (errno != EINTR) throw FileSystemError("lock failed", lockPath.string(), errno);
  }
  std::string id = readValidId(file);
  if (!id.empty()) return id;
  id = randomId();
  nlohmann::ordered_json doc;
  doc["id"] = id;
  doc["machine"] = machineFingerprint();
  const std::string text = doc.dump() + "\n";
  writeFileAtomic(file, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kOwnerOnlyFileMode);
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

std::optional<std::string> knownInstallationId() {
  const std::filesystem::path folder = paths::machineDataDir();
  const std::string key = folder.lexically_normal().string();
  std::lock_guard<std::mutex> lock(knownMutex);
  const auto it = knownIds().find(key);
  if (it != knownIds().end()) return it->second;
  // The file is written whole (atomically): a read needs no lock.
  const std::string id = readValidId(folder / kFileName);
  if (id.empty()) return std::nullopt;
  knownIds().emplace(key, id);
  return id;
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
