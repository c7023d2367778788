/*
 * Keeps the simulated host's state in files that several processes and threads share. The public
 * SimRoot calls take a FileLock for the named file and then use the unlocked helpers, so a read,
 * change and write form one step under a single lock. Replacing a file goes through
 * writeFileAtomically, while appendLine adds to the file in place. Whole-file reading and SHA-256
 * helpers complete it and take no lock themselves.
 */
#include "core/sim_root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "platform/atomic_file.h"

namespace winsim {

FileLock::FileLock(const fs::path& lockFile, LockMode mode) {
  std::error_code ec;
  // The error code is not examined, because a missing folder makes the open below fail with a
  // message.
  fs::create_directories(lockFile.parent_path(), ec);
  // Each FileLock opens the file anew, and flock belongs to that opening, so two threads of one
  // process exclude each other too. O_CLOEXEC keeps a program started meanwhile from inheriting
  // the lock.
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw SimError("cannot open lock " + lockFile.string() + ": " + std::strerror(errno));
  int op = mode == LockMode::kShared ? LOCK_SH : LOCK_EX;
  while (::flock(fd_, op) != 0) {
    if (errno == EINTR) continue;
    // close may overwrite errno, so it is saved for the message.
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw SimError("cannot lock " + lockFile.string() + ": " + std::strerror(e));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

// The source gives up its descriptor; otherwise its destructor would close it and release the lock
// too early.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

SimRoot::SimRoot(fs::path dir) : dir_(std::move(dir)) {}

SimRoot SimRoot::fromEnvironment() {
  const char* r = std::getenv("CORVANE_HOST_ROOT");
  if (r == nullptr || *r == '\0') throw SimError("CORVANE_HOST_ROOT is not set");
  return SimRoot(fs::path(r));
}

FileLock SimRoot::lock(const std::string& name, LockMode mode) const {
  // The lock sits on a separate file because a rename replaces the state file, and a flock on the
  // old one would not hold off those opening the new one.
  return FileLock(dir_ / "locks" / (name + ".lock"), mode);
}

// The caller must hold the lock. A missing or empty file gives {}, so update can start from
// nothing.
Json SimRoot::readUnlocked(const std::string& name) const {
  std::ifstream in(dir_ / name, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return Json::object();
  try {
    return Json::parse(ss.str());
  } catch (const std::exception& e) {
    throw SimError("state file " + (dir_ / name).string() + " is not JSON: " + e.what());
  }
}

void SimRoot::writeUnlocked(const std::string& name, const Json& doc) const {
  writeFileAtomically(dir_ / name, doc.dump(2) + "\n");
}

Json SimRoot::read(const std::string& name) const {
  auto l = lock(name, LockMode::kShared);
  return readUnlocked(name);
}

// If change throws, nothing is written and the lock is released. change must not lock the same
// name again: it would wait for the lock held here.
Json SimRoot::update(const std::string& name, const std::function<void(Json&)>& change) const {
  auto l = lock(name, LockMode::kExclusive);
  Json doc = readUnlocked(name);
  change(doc);
  writeUnlocked(name, doc);
  return doc;
}

void SimRoot::write(const std::string& name, const Json& doc) const {
  auto l = lock(name, LockMode::kExclusive);
  writeUnlocked(name, doc);
}

void SimRoot::appendLine(const std::string& name, const std::string& line) const {
  auto l = lock(name, LockMode::kExclusive);
  int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw SimError("cannot open " + (dir_ / name).string() + ": " + std::strerror(errno));
  std::string text = line + "\n";
  corvane::writeAllToFd(fd, corvane::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        (dir_ / name).string());
  ::close(fd);
}

void writeFileAtomically(const fs::path& target, const std::string& bytes) {
  corvane::writeFileAtomic(target, corvane::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SimError("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

std::string hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

}  // namespace

std::string sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

std::string sha256File(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SimError("cannot read " + path.string());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually falls short and ends the loop, but its gcount bytes still belong in
    // the digest.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return hex(md, n);
}

}  // namespace winsim
