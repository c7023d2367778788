/*
 * Stores the data key and its wrapped form in one machine-wide file and reads them back. Writing
 * checks the lengths, joins the two parts, has the protector encrypt them, and puts magic, version
 * and blob length in front before an atomic replace. Reading reverses this and also accepts the
 * unprotected version 1 layout, flagged for upgrade. The state shared between calls is the last
 * write warning, kept under a mutex for the whole process.
 */
#include "services/keys/machine_keystore.h"

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/visible_text.h"
#include "platform/atomic_file.h"
#include "platform/owner_only.h"
#include "platform/paths.h"

namespace corvane {

namespace {

constexpr std::uint8_t kMagic[4] = {'C', 'V', 'K', 'S'};
// Magic 4 + version 1 + key 32 + envelope 60 = 97 bytes; a version 1 file must have exactly this
// size.
constexpr std::size_t kV1Size = 4 + 1 + ServiceScopedKeyMaterial::kDekSize + ServiceScopedKeyMaterial::kEnvelopeSize;
constexpr std::size_t kPayloadSize = ServiceScopedKeyMaterial::kDekSize + ServiceScopedKeyMaterial::kEnvelopeSize;
// Magic 4 + version 1 + blob length 4; the protected blob starts at this offset.
constexpr std::size_t kV2HeaderSize = 9;

// Guards warningText, which is shared by the whole process: a write on another thread can reset or
// replace the warning before the caller reads it.
std::mutex warningMutex;
std::optional<std::string> warningText;

void setWarning(std::optional<std::string> w) {
  std::lock_guard<std::mutex> lock(warningMutex);
  warningText = std::move(w);
}

void diagnostic(const std::string& line) { std::cerr << oneLineText(line) << std::endl; }

// Reads kPayloadSize (92) bytes from p without checking. Both callers compare the size first.
ServiceScopedKeyMaterial materialFrom(const std::uint8_t* p) {
  ServiceScopedKeyMaterial m;
  m.activeDek.assign(p, p + ServiceScopedKeyMaterial::kDekSize);
  m.wrappedEnvelope.assign(p + ServiceScopedKeyMaterial::kDekSize, p + kPayloadSize);
  return m;
}

// Keeps two kinds of failure apart. A file with the wrong shape gives the empty outcome, as if it
// were missing; a well-formed version 2 file that the protector cannot open, or that opens to the
// wrong length, gives a warning to show.
KeystoreReadOutcome decodeKeystore(const Bytes& file, MachineProtector& protector) {
  KeystoreReadOutcome empty;
  // Five bytes cover the magic and the version, so neither the comparison nor file[4] reads past
  // the end.
  if (file.size() < 5 || !std::equal(std::begin(kMagic), std::end(kMagic), file.begin())) return empty;
  std::uint8_t version = file[4];
  if (version == 1) {
    if (file.size() != kV1Size) return empty;
    KeystoreReadOutcome out;
    out.material = materialFrom(file.data() + 5);
    out.needsUpgrade = true;
    return out;
  }
  if (version != 2 || file.size() < kV2HeaderSize) return empty;
  // Most significant byte first: 00 00 01 00 is 256. Each byte is widened before the shift, since
  // a byte of 0x80 or more shifted by 24 would not fit a signed int.
  std::uint32_t len = (std::uint32_t(file[5]) << 24) | (std::uint32_t(file[6]) << 16) | (std::uint32_t(file[7]) << 8) |
                      std::uint32_t(file[8]);
  // The header size was checked above, so the subtraction cannot wrap. Bytes beyond the blob are
  // tolerated; a blob that is cut short is not.
  if (len < 1 || file.size() - kV2HeaderSize < len) return empty;
  DpapiResult r = protector.unprotect(ByteSpan(file.data() + kV2HeaderSize, len));
  KeystoreReadOutcome out;
  if (!r.ok()) {
    out.warning = "DPAPI unwrap failed (" + r.error.value_or("unknown error") + "); keystore unreadable";
    return out;
  }
  Bytes payload = std::move(*r.bytes);
  if (payload.size() != kPayloadSize) {
    secureZero(payload);
    out.warning = "DPAPI-unwrapped payload had unexpected length";
    return out;
  }
  out.material = materialFrom(payload.data());
  secureZero(payload);
  return out;
}

}  // namespace

std::filesystem::path ServiceScopedKeystore::resolvePath() {
  return paths::machineDataDir() / "encryption" / "service-keystore.bin";
}

std::filesystem::path ServiceScopedKeystore::resolvePreviousPath() {
  return paths::machineDataDir() / "encryption" / "service-keystore-previous.bin";
}

std::optional<std::string> ServiceScopedKeystore::lastWriteWarning() {
  std::lock_guard<std::mutex> lock(warningMutex);
  return warningText;
}

bool ServiceScopedKeystore::write(const ServiceScopedKeyMaterial& material, MachineProtector& protector) {
  return write(material, protector, resolvePath());
}

bool ServiceScopedKeystore::write(const ServiceScopedKeyMaterial& material, MachineProtector& protector,
                                  const std::filesystem::path& path) {
  // Reset ahead of the length checks, so a write refused for a bad length does not show the
  // warning of an earlier one.
  setWarning(std::nullopt);
  if (material.activeDek.size() != ServiceScopedKeyMaterial::kDekSize) {
    diagnostic("ServiceScopedKeystore.write: active DEK wrong length");
    return false;
  }
  if (material.wrappedEnvelope.size() != ServiceScopedKeyMaterial::kEnvelopeSize) {
    diagnostic("ServiceScopedKeystore.write: wrapped envelope wrong length");
    return false;
  }
  try {
    createOwnerOnlyFolders(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);
    Bytes payload = material.activeDek;
    payload.insert(payload.end(), material.wrappedEnvelope.begin(), material.wrappedEnvelope.end());
    DpapiResult r = protector.protect(payload);
    secureZero(payload);
    if (!r.ok()) {
      std::string warning = "machine-scope protection failed: " + r.error.value_or("unknown error");
      setWarning(warning);
      diagnostic("ServiceScopedKeystore: " + warning);
      return false;
    }
    // Refers into r, which must stay alive until the blob has been copied into the file image.
    const Bytes& blob = *r.bytes;
    Bytes file(std::begin(kMagic), std::end(kMagic));
    file.push_back(kCurrentVersion);
    // The same byte order decodeKeystore expects: a blob of 256 bytes is stored as 00 00 01 00.
    auto len = static_cast<std::uint32_t>(blob.size());
    file.push_back(static_cast<std::uint8_t>(len >> 24));
    file.push_back(static_cast<std::uint8_t>(len >> 16));
    file.push_back(static_cast<std::uint8_t>(len >> 8));
    file.push_back(static_cast<std::uint8_t>(len));
    file.insert(file.end(), blob.begin(), blob.end());
    // The keystore file is first touched here, so a refused protection or a bad length leaves the
    // previous one in place.
    writeFileAtomic(path, file, 0600);
    return true;
  } catch (const std::exception& e) {
    diagnostic(std::string("ServiceScopedKeystore.write: ") + e.what());
    return false;
  }
}

KeystoreReadOutcome ServiceScopedKeystore::readWithOutcome(MachineProtector& protector) {
  return readWithOutcome(protector, resolvePath());
}

KeystoreReadOutcome ServiceScopedKeystore::readWithOutcome(MachineProtector& protector,
                                                           const std::filesystem::path& path) {
  try {
    auto bytes = readFileIfExists(path);
    if (!bytes) return {};
    KeystoreReadOutcome out = decodeKeystore(*bytes, protector);
    // A version 1 file carries the key in the clear, so its raw bytes are wiped once decoded.
    secureZero(*bytes);
    return out;
  } catch (const std::exception& e) {
    // An I/O failure gives the same empty outcome as a missing file; only this line tells them
    // apart.
    diagnostic(std::string("ServiceScopedKeystore.read: ") + e.what());
    return {};
  }
}

bool ServiceScopedKeystore::clear() { return clear(resolvePath()); }

bool ServiceScopedKeystore::clear(const std::filesystem::path& path) {
  try {
    // Opened without O_TRUNC: truncating would drop the old contents before the zeros could be
    // written over them.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      // No file counts as success. After any other open error the code still tries to unlink,
      // because deletion depends on the folder's permissions rather than the file's.
      if (errno == ENOENT) return true;
    } else {
      // Best effort: the bytes on disk are zeroed before the name goes away.
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        Bytes zeros(static_cast<std::size_t>(st.st_size), 0);
        std::size_t done = 0;
        // A write may take fewer bytes than asked, so the loop continues from where it stopped. An
        // error ends the overwriting but not the deletion.
        while (done < zeros.size()) {
          ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
      }
      ::close(fd);
    }
    // ENOENT is accepted because another process may have removed the file since it was opened.
    // Other failures are thrown to the handler below, which logs them and answers false.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw FileSystemError("delete failed", path.string(), errno);
    return true;
  } catch (const std::exception& e) {
    diagnostic(std::string("ServiceScopedKeystore.clear: ") + e.what());
    return false;
  }
}

}  // namespace corvane
