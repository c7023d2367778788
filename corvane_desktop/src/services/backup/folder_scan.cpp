#include "services/backup/folder_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include "services/backup/exclusion_patterns.h"
#include "services/backup/folder_walk.h"

namespace corvane {

namespace {

// Length of the part of a path that comes before its relative path: the
// root's parent folder and its separator.
std::size_t parentPrefixLength(const std::string& root) {
  if (root == "/") return 1;
  const std::size_t slash = root.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// A batch of files travels as one byte array, each file as its path's
// length, where its relative path begins, its size, time and permission
// bits (eight bytes each, little-endian) and then the path: a map per file
// cost the walk and the caller more than the listing itself on a tree of
// small files.
constexpr std::size_t kPackedHead = 40;

void putWord(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t getWord(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | at[i];
  return v;
}

void packFile(Bytes& out, const FolderWalkFile& file, std::size_t prefix) {
  const std::size_t at = out.size();
  out.resize(at + kPackedHead + file.path.size());
  std::uint8_t* p = out.data() + at;
  putWord(p, file.path.size());
  putWord(p + 8, std::min(prefix, file.path.size()));
  putWord(p + 16, static_cast<std::uint64_t>(file.size));
  putWord(p + 24, static_cast<std::uint64_t>(file.modifiedAtMs));
  putWord(p + 32, file.mode);
  std::memcpy(p + kPackedHead, file.path.data(), file.path.size());
}

// The number of whole records in a packed batch.
std::size_t packedRecords(const Message::binary_t& packed) {
  std::size_t records = 0;
  for (std::size_t at = 0; packed.size() - at >= kPackedHead; ++records) {
    const std::uint64_t length = getWord(packed.data() + at);
    if (length > packed.size() - at - kPackedHead) break;
    at += kPackedHead + length;
  }
  return records;
}

// The files of a packed batch, appended to `out`; stops at the first record
// that does not fit (a batch is never cut, so a well-formed one reads whole).
void unpackFiles(const Message::binary_t& packed, std::vector<FolderScanFileRecord>& out, std::int64_t& bytes) {
  std::size_t at = 0;
  while (packed.size() - at >= kPackedHead) {
    const std::uint8_t* p = packed.data() + at;
    const std::uint64_t length = getWord(p);
    const std::uint64_t relativeAt = getWord(p + 8);
    if (length > packed.size() - at - kPackedHead || relativeAt > length) return;
    FolderScanFileRecord record;
    record.path.assign(reinterpret_cast<const char*>(p + kPackedHead), length);
    record.relativePath = record.path.substr(relativeAt);
    record.size = static_cast<std::int64_t>(getWord(p + 16));
    record.modifiedAtMs = static_cast<std::int64_t>(getWord(p + 24));
    record.mode = static_cast<std::uint32_t>(getWord(p + 32) & 07777);
    bytes += record.size;
    out.push_back(std::move(record));
    at += kPackedHead + length;
  }
}

std::optional<FolderScanFileRecord> recordOf(const Message& m) {
  auto path = textField(m, "path");
  auto rel = textField(m, "relativePath");
  auto size = integerField(m, "size");
  auto mtime = integerField(m, "modifiedAtMs");
  if (!path || !rel || !size || !mtime) return std::nullopt;
  FolderScanFileRecord record{std::move(*path), std::move(*rel), *size, *mtime, std::nullopt};
  // The permission bits are optional in a map: one without them restores
  // with the restore's own cap.
  if (auto mode = integerField(m, "mode"); mode && *mode >= 0 && *mode <= 07777) {
    record.mode = static_cast<std::uint32_t>(*mode);
  }
  return record;
}

// Records gathered in blocks of a fixed capacity as the walk's batches
// arrive, then moved into one list of exactly their number. A list grown by
// doubling would hold up to as much again as its records for the rest of a
// run; blocks this large are mapped apart from the heap (the allocator's
// mapping threshold), so each one moved goes back to the system at once and
// the join holds the records about once, not twice.
class ScanRecordBlocks {
 public:
  static constexpr std::size_t kBlockRecords = 8192;

  // The list the next batch's `incoming` records go to.
  std::vector<FolderScanFileRecord>& room(std::size_t incoming) {
    if (blocks_.empty() || blocks_.back().size() + incoming > kBlockRecords) {
      blocks_.emplace_back().reserve(std::max(kBlockRecords, incoming));
    }
    return blocks_.back();
  }

  std::vector<FolderScanFileRecord> join() {
    std::size_t total = 0;
    for (const auto& b : blocks_) total += b.size();
    std::vector<FolderScanFileRecord> out;
    out.reserve(total);
    for (auto& b : blocks_) {
      std::move(b.begin(), b.end(), std::back_inserter(out));
      std::vector<FolderScanFileRecord>().swap(b);
    }
    blocks_.clear();
    return out;
  }

 private:
  std::vector<std::vector<FolderScanFileRecord>> blocks_;
};

}  // namespace

std::string scanRelativePath(const std::string& rootIn, const std::string& path) {
  const std::string root = trimTrailingSeparators(rootIn);
  return path.substr(std::min(parentPrefixLength(root), path.size()));
}

bool FolderScanResult::rootUnreadable(const std::string& root) const {
  const std::string trimmed = trimTrailingSeparators(root);
  return rootFound && !unreadableFolders.empty() && unreadableFolders.front().path == trimmed;
}

void folderScanWorkerEntry(WorkerContext& context, const FolderScanRequest& request) {
  const std::string root = trimTrailingSeparators(request.root);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      context.send(Message{{"cmd", "done"}, {"cancelled", false}, {"rootMissing", true}});
    } else {
      context.send(Message{{"cmd", "error"}, {"message", "cannot read " + root + ": " + std::strerror(err)}});
    }
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    context.send(Message{{"cmd", "done"}, {"cancelled", false}, {"rootMissing", true}});
    return;
  }

  const ExclusionPatterns patterns(request.excludePatterns);
  for (const std::string& e : patterns.errors()) context.send(Message{{"cmd", "pattern_error"}, {"message", e}});

  const std::size_t prefix = parentPrefixLength(root);
  Bytes batch;
  std::size_t batchFiles = 0;
  auto flush = [&] {
    if (batchFiles == 0) return;
    context.send(Message{{"cmd", "batch"}, {"packed", binaryValue(std::move(batch))}});
    batch = Bytes();
    batchFiles = 0;
  };
  FolderWalkCallbacks callbacks;
  callbacks.injectListFailure = request.injectListFailure;
  callbacks.onFile = [&](const FolderWalkFile& file) {
    if (context.killed()) throw std::runtime_error("scan worker killed");
    if (patterns.isExcluded(file.name)) return;
    packFile(batch, file, prefix);
    if (++batchFiles >= kFolderScanBatchSize) flush();
  };
  callbacks.onFolderError = [&](const std::string& folder, const std::string& message) {
    // Files found before the unreadable folder go first, so the caller sees
    // the walk's order.
    flush();
    context.send(Message{{"cmd", "folder_error"},
                         {"path", folder},
                         {"relativePath", folder.substr(std::min(prefix, folder.size()))},
                         {"message", message}});
  };
  walkFolderTree(root, callbacks);
  flush();
  context.send(Message{{"cmd", "done"}, {"cancelled", false}});
}

FolderScanResult scanFolderIsolated(const std::vector<std::string>& excludePatterns,
                                    const FolderScanProgress& onProgress, const std::string& root,
                                    const FolderScanOptions& options) {
  // One channel carries the reports, the worker's uncaught errors (an array)
  // and its exit notice (null); the three kinds cannot be confused.
  auto port = std::make_shared<MessagePort>();
  FolderScanRequest request{root, excludePatterns, options.injectListFailure};
  auto body = options.workerBody ? options.workerBody : folderScanWorkerEntry;
  std::unique_ptr<Worker> worker =
      Worker::spawn([request = std::move(request), body](WorkerContext& c) { body(c, request); }, port,
                    WorkerOptions{"", port, port});

  FolderScanResult result;
  ScanRecordBlocks blocks;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  bool complete = false;
  while (!complete) {
    std::optional<Message> received = port->receive();
    if (!received) {
      result.error = "scan isolate exited before producing a result";
      break;
    }
    Message& m = *received;
    if (isWorkerExitNotice(m)) {
      result.error = "scan isolate exited before producing a result";
      break;
    }
    if (m.is_array()) {
      const std::string text = workerErrorText(m);
      result.error = "scan isolate crashed: " + (text.empty() ? m.dump() : text);
      break;
    }
    if (!m.is_object()) continue;
    const std::string cmd = textField(m, "cmd").value_or("");
    if (cmd == "batch") {
      const auto packed = m.find("packed");
      if (packed != m.end() && packed->is_binary()) {
        std::vector<FolderScanFileRecord>& block = blocks.room(packedRecords(packed->get_binary()));
        const std::size_t before = block.size();
        unpackFiles(packed->get_binary(), block, bytes);
        files += static_cast<std::int64_t>(block.size() - before);
        if (onProgress) onProgress(files, bytes);
        continue;
      }
      auto entries = m.find("files");
      if (entries == m.end() || !entries->is_array()) continue;
      std::vector<FolderScanFileRecord>& block = blocks.room(entries->size());
      for (Message& entry : *entries) {
        if (auto record = recordOf(entry)) {
          bytes += record->size;
          block.push_back(std::move(*record));
          ++files;
        }
      }
      if (onProgress) onProgress(files, bytes);
    } else if (cmd == "done") {
      const auto missing = m.find("rootMissing");
      if (missing != m.end() && missing->is_boolean() && missing->get<bool>()) result.rootFound = false;
      complete = true;
    } else if (cmd == "error") {
      result.error = textField(m, "message").value_or("unknown scan error");
      complete = true;
    } else if (cmd == "folder_error") {
      result.unreadableFolders.push_back(FolderScanFolderError{textField(m, "path").value_or(""),
                                                               textField(m, "relativePath").value_or(""),
                                                               textField(m, "message").value_or("")});
    } else if (cmd == "pattern_error") {
      result.patternErrors.push_back(textField(m, "message").value_or(""));
    }
  }
  port->close();
  worker->kill();
  result.files = blocks.join();
  return result;
}

}  // namespace corvane
