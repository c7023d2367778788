/*
 * Keeps objects as files under a root folder, the key being the relative path, and lets a key
 * reach the disk only after isSafeKey accepts it. Streamed writes fill a temporary file beside the
 * target, sync it and then give it the final name by rename or link, so listings, which skip
 * temporary names, show no half-written object. A caller may instead get such a name from
 * stagingPathFor, fill the file itself and pass it to putFile or createFile, which move it rather
 * than copy it. Standard exceptions inside the writes are logged, noted and returned as a failed
 * result.
 */
#include "services/storage/local_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#include <cstdio>
#include <random>
#include <regex>

#include "platform/atomic_file.h"
#include "platform/owner_only.h"
#include "platform/stale_files.h"
#include "platform/temporary_owner.h"
#include "services/storage/storage_log.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The copy buffer of a stream and the step in which staged files are paced, so an object's size
// does not change the buffer's.
constexpr std::size_t kPieceSize = 256 * 1024;

// Matches the temporary names of writeFileAtomic and of putStream below.
bool isTemporaryName(const std::string& fileName) {
  // The name must end in digits, a dash and digits: "1.pack.tmp-12-34" matches, "1.pack.tmp-12"
  // does not. The pattern is compiled once, on first use.
  static const std::regex pattern(R"(.*\.tmp-\d+-\d+$)");
  return std::regex_match(fileName, pattern);
}

// ".tmp-<pid>-<machine digits><random digits>": still the documented
// ".tmp-<digits>-<digits>", and it tells whether its writer is gone.
std::string temporarySuffix() {
  // One generator per thread, so concurrent writers share no state. Should two names still clash,
  // O_EXCL at the open makes the later write fail instead of mixing two objects in one file.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return ".tmp-" + temporaryOwnerTag(rng());
}

bool temporaryOwnerIsGone(const std::string& fileName) {
  return temporaryOwnerGone(temporaryOwnerTagOf(fileName, ".tmp-"));
}

// Makes a rename or link in the folder durable, since a file's own fsync does not cover its
// directory entry. The object already has its name by then, so a failure here changes no result.
void syncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

LocalBackend::LocalBackend(fs::path root, std::string name) : root_(std::move(root)), name_(std::move(name)) {}

// Decides from the text alone whether a key stays below the root once joined to it. It must hold
// before fileFor is used.
bool LocalBackend::isSafeKey(const std::string& key) {
  if (key.empty() || key.front() == '/') return false;
  // A NUL would end the C string given to the system calls, which would then touch another file
  // than the key names. A backslash separates folders on Windows.
  if (key.find('\0') != std::string::npos || key.find('\\') != std::string::npos) return false;
  // A drive such as "C:" would replace the root in a join on Windows. The cast keeps isalpha
  // defined for bytes above 127.
  if (key.size() >= 2 && key[1] == ':' && std::isalpha(static_cast<unsigned char>(key[0]))) return false;
  std::size_t start = 0;
  for (;;) {
    // For "a/b" the first segment is "a" and start moves to 2; then "b" has no slash after it and
    // ends the walk. A doubled or trailing slash gives an empty segment, so "a//b" and "a/" are
    // refused, as is "a/../b".
    std::size_t slash = key.find('/', start);
    std::string segment = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Does no check of its own: an absolute path on the right of "/" would replace the root
// altogether.
fs::path LocalBackend::fileFor(const std::string& key) const { return root_ / fs::path(key); }

// Turns the prefix into a folder and walks all of it: "sets/X/" loses its slash and lists what
// lies under root/sets/X, and an empty prefix walks the root. Keys come in the order the file
// system gives them, unsorted.
KeyListing LocalBackend::listChecked(const std::string& prefix) {
  KeyListing listing;
  std::string folderKey = prefix;
  while (!folderKey.empty() && folderKey.back() == '/') folderKey.pop_back();
  if (!folderKey.empty() && !isSafeKey(folderKey)) {
    logStorage("LocalBackend: refusing to list '" + prefix + "': it leaves the destination folder");
    return {false, {}, "prefix leaves the destination folder", nullptr};
  }
  const fs::path folder = folderKey.empty() ? root_ : fileFor(folderKey);
  std::error_code ec;
  auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(status)) {
    // A missing folder is an empty listing, but one that cannot be inspected is a failed listing,
    // so a permission error is not taken for "no objects".
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return {false, {}, "cannot inspect " + folder.string() + ": " + ec.message(), nullptr};
    }
    // A prefix that names no folder (or not a whole folder name) holds nothing.
    return listing;
  }
  // With no options set, the walk does not enter linked folders, and a folder it may not open ends
  // it with an error instead of being passed over in silence.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entryError;
    // The first test follows links, so a link to a regular file passes it and needs the second
    // test to be left out. Errors on one entry go to entryError and do not end the walk.
    if (!it->is_regular_file(entryError) || it->is_symlink(entryError)) continue;
    if (isTemporaryName(it->path().filename().string())) {
      // A temporary whose writer (a process of this machine) is gone is
      // never finished: the listing that sees it removes it.
      if (temporaryOwnerIsGone(it->path().filename().string())) {
        // The temporary stays out of the listing whether or not its removal succeeds, so a failure
        // here does not matter to the result.
        std::error_code ignored;
        if (fs::remove(it->path(), ignored)) {
          logStorage("LocalBackend: removed " + it->path().string() + ", left by a writer that is gone");
        }
      }
      continue;
    }
    // Relative to the root, not to the listed folder, and with "/" as separator, so the key can be
    // given straight back to read or remove.
    listing.keys.push_back(it->path().lexically_relative(root_).generic_string());
  }
  // The keys found before the error stay in the listing, but it is marked incomplete so that
  // callers do not take the rest for missing.
  if (ec) {
    listing.complete = false;
    listing.detail = "walking " + folder.string() + " failed: " + ec.message();
  }
  return listing;
}

// Keeps "not there" apart from "could not be read": an exception becomes failed, never absent.
ObjectRead LocalBackend::read(const std::string& key) {
  if (!isSafeKey(key)) return ObjectRead::failed("key '" + key + "' leaves the destination folder");
  try {
    auto bytes = readFileIfExists(fileFor(key));
    if (!bytes) return ObjectRead::absent();
    return ObjectRead::found(std::move(*bytes));
  } catch (const std::exception& e) {
    logStorage("LocalBackend: read of '" + key + "' failed: " + e.what());
    return ObjectRead::failed(e.what());
  }
}

ObjectRead LocalBackend::readRange(const std::string& key, std::int64_t offset, std::int64_t length) {
  // Answered before the cast below, which would turn a negative length into a huge buffer size.
  if (length < 1) return ObjectRead::found({});
  Bytes out(static_cast<std::size_t>(length));
  ObjectRead read = readRangeInto(key, offset, out);
  // The bytes are attached only when the whole range was read; otherwise the partly filled buffer
  // is dropped.
  if (read.status == ObjectStatus::found) read.bytes = std::move(out);
  return read;
}

// Fills the whole of `out` or does not report found: for a 10-byte object, offset 8 and 4 bytes,
// it reads 2, meets the end and answers absent. The result itself carries no bytes, and `out` may
// be partly overwritten when the read does not succeed. An empty `out` is found without looking at
// the file.
ObjectRead LocalBackend::readRangeInto(const std::string& key, std::int64_t offset, std::span<std::uint8_t> out) {
  if (out.empty()) return ObjectRead::found({});
  if (!isSafeKey(key)) return ObjectRead::failed("key '" + key + "' leaves the destination folder");
  if (offset < 0) return ObjectRead::absent();
  const fs::path file = fileFor(key);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ObjectRead::absent();
    FileSystemError error("open failed", file.string(), errno);
    logStorage("LocalBackend: ranged read of '" + key + "' failed: " + error.what());
    return ObjectRead::failed(error.what());
  }
  std::size_t done = 0;
  while (done < out.size()) {
    // A read may give fewer bytes than asked, so each round goes on from `done`. An interrupted
    // call is repeated, and 0 means the end of the file.
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may change errno.
      FileSystemError error("read failed", file.string(), errno);
      ::close(fd);
      logStorage("LocalBackend: ranged read of '" + key + "' failed: " + error.what());
      return ObjectRead::failed(error.what());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The object ends before offset + length: the range is not there.
  if (done < out.size()) return ObjectRead::absent();
  return ObjectRead::found({});
}

bool LocalBackend::put(const std::string& key, ByteSpan bytes) {
  if (!isSafeKey(key)) {
    logStorage("LocalBackend: refusing to write '" + key + "': it leaves the destination folder");
    return false;
  }
  try {
    // The whole buffer is paced in one wait, before folders or files are made.
    awaitUpload(bytes.size());
    const fs::path file = fileFor(key);
    makeFoldersFor(key, file);
    writeFileAtomic(file, bytes, kOwnerOnlyFileMode);
    return true;
  } catch (const std::exception& e) {
    logStorage("LocalBackend: write of '" + key + "' failed: " + e.what());
    noteWriteFailure(e.what());
    return false;
  }
}

// Replaces the object in one step: the rename swaps the name within one folder, so a reader opens
// either the old object or the new one, each whole. The fsync has to come before the rename, or a
// crash could leave the final name on a file whose data never reached the disk.
bool LocalBackend::putStream(const std::string& key, ByteSource& source) {
  if (!isSafeKey(key)) {
    logStorage("LocalBackend: refusing to write '" + key + "': it leaves the destination folder");
    return false;
  }
  const fs::path file = fileFor(key);
  const std::string temporary = file.string() + temporarySuffix();
  // -1 means that there is nothing to close; the catch block relies on it.
  int fd = -1;
  try {
    makeFoldersFor(key, file);
    fd = openOwnerOnlyFile(temporary, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) throw FileSystemError("open failed", temporary, errno);
    const std::uint64_t expected = source.size();
    std::uint64_t written = 0;
    Bytes piece(kPieceSize);
    for (;;) {
      std::size_t n = source.read(piece.data(), piece.size());
      if (n == 0) break;
      awaitUpload(n);  // paced, and stopped once the run is cancelled
      writeAllToFd(fd, ByteSpan(piece.data(), n), temporary);
      written += n;
      // One piece too many already proves the source wrong, and stopping here keeps an endless
      // source from filling the disk.
      if (written > expected) break;
    }
    // Catches a source that ended early as well: 60 bytes of an announced 100 throw here, before
    // the final name is touched.
    if (written != expected) {
      throw StateError("Byte stream gave " + std::to_string(written) + " bytes instead of its announced " +
                       std::to_string(expected));
    }
    if (::fsync(fd) != 0) throw FileSystemError("fsync failed", temporary, errno);
    // fd is cleared before the close because Linux releases the descriptor even when close reports
    // an error. Closing it again in the catch block could hit a file that another thread has just
    // opened under that number.
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0) throw FileSystemError("close failed", temporary, errno);
    if (::rename(temporary.c_str(), file.c_str()) != 0) throw FileSystemError("rename failed", file.string(), errno);
    syncFolder(file.parent_path());
    return true;
  } catch (const std::exception& e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    logStorage("LocalBackend: streamed write of '" + key + "' failed, nothing stored: " + e.what());
    noteWriteFailure(e.what());
    return false;
  }
}

// Creates the folders a file needs. When refuseNewStoreFolders_ is set it first demands that the
// store's own folders exist, and throws otherwise, so an empty mount point is not filled with a
// second store.
void LocalBackend::makeFoldersFor(const std::string& key, const fs::path& file) const {
  if (refuseNewStoreFolders_) {
    // The store's own folders: the root, and down to the set's folder when
    // the key lies in one ("users/<user>/sets/<set>/..."), else the file's
    // folder itself.
    fs::path store = root_;
    std::vector<std::string> parts;
    // The bound includes key.size() so that the part after the last slash is reached too; the
    // break there ends the loop.
    for (std::size_t at = 0; at <= key.size();) {
      const std::size_t slash = key.find('/', at);
      parts.push_back(key.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    // "users/u/sets/s/packs/1.pack" has six parts, so root/users/u/sets/s must exist while "packs"
    // may still be created. "users/u/sets/s" has only four and is treated as a file in "sets",
    // whose folder must exist.
    const bool inSet = parts.size() > 4 && parts[0] == "users" && parts[2] == "sets";
    const fs::path mustExist = inSet ? root_ / parts[0] / parts[1] / parts[2] / parts[3] : file.parent_path();
    std::error_code ec;
    if (!fs::is_directory(root_, ec) || !fs::is_directory(mustExist, ec)) {
      throw FileSystemError("the store's folder is missing (is the drive connected?); not made anew", mustExist.string(),
                            ENOENT);
    }
  }
  // After the check above, this can only add folders below the set's folder; for keys outside a
  // set the parent is already there.
  createOwnerOnlyFolders(file.parent_path());
}

// Gives a name in the object's own folder, so the later rename or link stays on one file system.
// The folder is made here, the file is not: the caller writes it and passes the path to putFile or
// createFile.
std::optional<fs::path> LocalBackend::stagingPathFor(const std::string& key) {
  if (!isSafeKey(key)) return std::nullopt;
  const fs::path file = fileFor(key);
  try {
    makeFoldersFor(key, file);
  } catch (const std::exception& e) {
    logStorage("LocalBackend: no staging folder for '" + key + "': " + e.what());
    return std::nullopt;
  }
  // Temporaries that a process which died mid-write left here are never
  // listed, so nothing else would ever remove them: those of a process of
  // this machine that is gone at once, others after a day.
  removeStaleFiles(file.parent_path(), isTemporaryName, std::chrono::hours(24), temporaryOwnerIsGone);
  // A temporary name: listings skip it, like the files putStream writes.
  return fs::path(file.string() + temporarySuffix());
}

void LocalBackend::paceStagedFile(std::uint64_t size) const {
  // The limit keeps its meaning for a staged file: the move waits as long
  // as a copy of its bytes would, a piece at a time, so a cancelled run
  // stops here with the file still under its temporary name.
  std::uint64_t left = size;
  // 600 KiB waits for 256, 256 and then 88 KiB. An empty file still passes through awaitUpload
  // once, with 0 bytes.
  do {
    const std::uint64_t piece = std::min<std::uint64_t>(left, kPieceSize);
    awaitUpload(piece);
    left -= piece;
  } while (left > 0);
}

// Moves a staged file to its key, replacing an object already there. On failure the staged file is
// not deleted, unlike putStream's own temporary, so the caller still has it and must deal with it.
bool LocalBackend::putFile(const std::string& key, const fs::path& path, std::uint64_t size) {
  if (!isSafeKey(key)) {
    logStorage("LocalBackend: refusing to write '" + key + "': it leaves the destination folder");
    return false;
  }
  const fs::path file = fileFor(key);
  // Only a file staged beside its object is moved; any other is copied.
  const bool staged = path.parent_path() == file.parent_path() &&
                      path.filename().string().rfind(file.filename().string() + ".tmp-", 0) == 0 &&
                      isTemporaryName(path.filename().string());
  // For the key "a/1.pack", the file "a/1.pack.tmp-5-6" is moved, while "a/2.pack.tmp-5-6" goes to
  // the base class, because its name does not begin with the object's.
  if (!staged) return BackupBackend::putFile(key, path, size);
  int fd = -1;
  try {
    paceStagedFile(size);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileSystemError("open failed", path.string(), errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileSystemError("stat failed", path.string(), errno);
    // Compared before the rename, so a file cut short or grown since it was announced does not
    // take the object's name.
    if (static_cast<std::uint64_t>(st.st_size) != size) {
      throw StateError("File holds " + std::to_string(st.st_size) + " bytes instead of its announced " +
                       std::to_string(size));
    }
    // The file was written elsewhere and may not be synced yet. A read-only descriptor is enough,
    // since fsync flushes the file's data whoever wrote it.
    if (::fsync(fd) != 0) throw FileSystemError("fsync failed", path.string(), errno);
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0) throw FileSystemError("close failed", path.string(), errno);
    if (::rename(path.c_str(), file.c_str()) != 0) throw FileSystemError("rename failed", file.string(), errno);
    syncFolder(file.parent_path());
    return true;
  } catch (const std::exception& e) {
    if (fd >= 0) ::close(fd);
    logStorage("LocalBackend: write of '" + key + "' from a staged file failed, nothing stored: " + e.what());
    noteWriteFailure(e.what());
    return false;
  }
}

namespace {

// Puts the finished temporary file in place under `file` unless a file of
// that name exists; the temporary is gone afterwards only when created.
CreateOutcome linkIntoPlace(const std::string& temporary, const fs::path& file) {
  // link tests for the name and creates it in one step, so of two writers only one can succeed.
  // Until the unlink both names lead to the same file, and removing the temporary one leaves the
  // object intact.
  if (::link(temporary.c_str(), file.c_str()) == 0) {
    ::unlink(temporary.c_str());
    syncFolder(file.parent_path());
    return CreateOutcome::created;
  }
  if (errno == EEXIST) return CreateOutcome::taken;
  // No hard links here (some network and synchronised folders): a rename
  // that refuses to replace does the same.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
    // The rename has used up the temporary name, so there is nothing left to unlink.
    syncFolder(file.parent_path());
    return CreateOutcome::created;
  }
  if (errno == EEXIST) return CreateOutcome::taken;
  // These three codes say that the flag or the call is not supported here, which leads to the last
  // resort below. Any other error is a real failure.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    throw FileSystemError("exclusive create failed", file.string(), errno);
  }
  // Neither: a check just before the rename is the best this folder allows.
  struct stat st {};
  // lstat does not follow links, so even a link that points nowhere counts as a taken name.
  if (::lstat(file.c_str(), &st) == 0) return CreateOutcome::taken;
  if (::rename(temporary.c_str(), file.c_str()) != 0) throw FileSystemError("rename failed", file.string(), errno);
  syncFolder(file.parent_path());
  return CreateOutcome::created;
}

}  // namespace

// Writes like putStream but does not set out to replace: a key that already has a file gives
// taken, which is an answer and not logged as a failure.
CreateOutcome LocalBackend::createStream(const std::string& key, ByteSource& source) {
  if (!isSafeKey(key)) {
    logStorage("LocalBackend: refusing to write '" + key + "': it leaves the destination folder");
    return CreateOutcome::failed;
  }
  const fs::path file = fileFor(key);
  std::error_code ec;
  // Spares reading and pacing the whole source when the name is plainly taken. It does not settle
  // the matter, since another writer may create the file during the copy; linkIntoPlace decides.
  if (fs::exists(file, ec)) return CreateOutcome::taken;
  const std::string temporary = file.string() + temporarySuffix();
  int fd = -1;
  try {
    makeFoldersFor(key, file);
    fd = openOwnerOnlyFile(temporary, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) throw FileSystemError("open failed", temporary, errno);
    const std::uint64_t expected = source.size();
    std::uint64_t written = 0;
    Bytes piece(kPieceSize);
    for (;;) {
      std::size_t n = source.read(piece.data(), piece.size());
      if (n == 0) break;
      awaitUpload(n);  // paced, and stopped once the run is cancelled
      writeAllToFd(fd, ByteSpan(piece.data(), n), temporary);
      written += n;
      if (written > expected) break;
    }
    if (written != expected) {
      throw StateError("Byte stream gave " + std::to_string(written) + " bytes instead of its announced " +
                       std::to_string(expected));
    }
    if (::fsync(fd) != 0) throw FileSystemError("fsync failed", temporary, errno);
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0) throw FileSystemError("close failed", temporary, errno);
    const CreateOutcome outcome = linkIntoPlace(temporary, file);
    // When the name was taken the temporary is still there and has to go; when created,
    // linkIntoPlace has already consumed it.
    if (outcome != CreateOutcome::created) ::unlink(temporary.c_str());
    return outcome;
  } catch (const std::exception& e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    logStorage("LocalBackend: exclusive write of '" + key + "' failed, nothing stored: " + e.what());
    noteWriteFailure(e.what());
    return CreateOutcome::failed;
  }
}

CreateOutcome LocalBackend::createFile(const std::string& key, const fs::path& path, std::uint64_t size) {
  if (!isSafeKey(key)) {
    logStorage("LocalBackend: refusing to write '" + key + "': it leaves the destination folder");
    return CreateOutcome::failed;
  }
  const fs::path file = fileFor(key);
  // A file staged beside the object (any temporary name of its folder, so a
  // run that moves to another name keeps its staged file) is linked in
  // place, limited or not (a copy would hold the file's size twice on the
  // destination); any other file is copied.
  const bool staged = path.parent_path() == file.parent_path() && isTemporaryName(path.filename().string());
  // Wider than the test in putFile: "a/1.pack.tmp-5-6" may become "a/2.pack" here, since the
  // object's name need not match.
  if (!staged) return BackupBackend::createFile(key, path, size);
  int fd = -1;
  try {
    paceStagedFile(size);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileSystemError("open failed", path.string(), errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileSystemError("stat failed", path.string(), errno);
    if (static_cast<std::uint64_t>(st.st_size) != size) {
      throw StateError("File holds " + std::to_string(st.st_size) + " bytes instead of its announced " +
                       std::to_string(size));
    }
    if (::fsync(fd) != 0) throw FileSystemError("fsync failed", path.string(), errno);
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0) throw FileSystemError("close failed", path.string(), errno);
    // On taken the staged file stays, unlike the temporary in createStream, so the caller can
    // offer it again under another key.
    return linkIntoPlace(path.string(), file);
  } catch (const std::exception& e) {
    if (fd >= 0) ::close(fd);
    logStorage("LocalBackend: exclusive write of '" + key + "' from a staged file failed, nothing stored: " +
               e.what());
    noteWriteFailure(e.what());
    return CreateOutcome::failed;
  }
}

bool LocalBackend::remove(const std::string& key) {
  if (!isSafeKey(key)) {
    logStorage("LocalBackend: refusing to delete '" + key + "': it leaves the destination folder");
    return false;
  }
  const fs::path file = fileFor(key);
  // An object that is already gone counts as removed, so a repeated delete succeeds. Folders left
  // empty stay.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return true;
  FileSystemError error("delete failed", file.string(), errno);
  logStorage(std::string("LocalBackend: ") + error.what());
  return false;
}

// Builds a text from device, inode, size and both times that differs once the file is replaced or
// rewritten: a new file renamed into place normally brings another inode, and the change time
// moves even if the modification time was set back. Compare it only for equality: nanoseconds are
// not padded, so 1 s and 5 ns reads "1.5" and the text does not sort by time.
std::optional<std::string> LocalBackend::objectVersion(const std::string& key) {
  if (!isSafeKey(key)) return std::nullopt;
  struct stat st {};
  if (::stat(fileFor(key).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto nanos = [](const struct timespec& t) {
    return std::to_string(static_cast<long long>(t.tv_sec)) + "." + std::to_string(static_cast<long>(t.tv_nsec));
  };
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":" +
         std::to_string(static_cast<long long>(st.st_size)) + ":" + nanos(st.st_mtim) + ":" + nanos(st.st_ctim);
}

// nullopt covers a refused key, a failed stat and anything but a regular file alike, so it does
// not prove that the object is absent.
std::optional<std::int64_t> LocalBackend::objectSize(const std::string& key) {
  if (!isSafeKey(key)) return std::nullopt;
  struct stat st {};
  if (::stat(fileFor(key).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace corvane
