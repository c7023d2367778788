#include "platform/installation_id.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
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

}  // namespace

std::string installationIdIn(const std::filesystem::path& machineFolder) {
  static std::mutex mutex;
  static std::map<std::string, std::string> known;
  const std::string key = machineFolder.lexically_normal().string();
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = known.find(key);
  if (it != known.end()) return it->second;
  // Read under the folder's lock: a process creating the id at this moment
  // is waited for, so every process of one machine folder gets one id.
  const std::string id = readOrCreateId(machineFolder);
  known.emplace(key, id);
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
