#pragma once
// ManifestInfo: one restore point of any backup type, as the restore pages,
// the command-line tool and the restore runners read it, with the counts
// they show. Plain immutable value (build it with designated initializers,
// giving every field but destinationIndex where the creator does not know
// it); any thread.
//
// A file restore point's list of files is its largest part by far (tens of
// thousands of entries), so it is held once, in a compact form: `files`
// holds one ManifestFile per entry, read when the restore point is made
// (readManifestFiles), and `manifest` then holds every key of the manifest
// but "files". Restore points of the other types ("hyperv", "sql",
// "sysstate", "bmr") keep their whole manifest, "files" included, where
// their pages and counts read it; their `files` stays empty. Memory: about
// 200 bytes per file of a file restore point.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "models/iso_time.h"
#include "models/json_reading.h"
#include "services/catalog/run_completeness.h"

namespace corvane {

// One entry of a file restore point's "files".
struct ManifestFile {
  std::string relativePath;  // relative_path, as stored
  // size, as an integer; also for an entry with a problem, where a missing or
  // odd size counts as the restore point's totals count it (0, or truncated).
  std::int64_t size = 0;
  IsoTime modifiedAt;      // modified_at
  std::string storageKey;  // storage_key: the file's chunk id
  // mode: the permission bits the file had when it was backed up, when the
  // entry records them (runs since the field was added) as a whole number
  // from 0 to 07777; any other value is taken as not recorded.
  std::optional<std::uint32_t> mode;
  // Set when the entry lacks relative_path, size, modified_at, hash or
  // storage_key, or holds one of another type (or a time that does not
  // parse): what reading that field raised. The other fields are then only
  // as far as they could be read.
  std::exception_ptr problem;
};

// One entry of a manifest's "files", or the entries of the list (nothing
// when it is not a list). Never raise for a malformed entry: the entry
// carries its problem.
ManifestFile readManifestFile(const Json& entry);
// The "mode" of an entry as ManifestFile keeps it: the value when it is a
// whole number from 0 to 07777, else nothing.
std::optional<std::uint32_t> recordedFileMode(std::int64_t value);
std::vector<ManifestFile> readManifestFiles(const Json& files);

// True for the types whose restore points are file lists: "file" and any
// type this build does not know (counted and restored as files).
bool isFileListType(const std::string& type);

// What a listing read of a manifest's bytes: its first `length` bytes (a
// head) or, when `whole`, all of them, by their SHA-256 (hexadecimal).
struct ManifestBytesRead {
  std::string sha256;
  std::int64_t length = 0;
  bool whole = false;
};

struct ManifestInfo {
  std::string key;  // store key of the manifest
  // "file", "hyperv", "sql", "sysstate" or "bmr"; the creator fills in its
  // default when the manifest has none.
  std::string type;
  std::string backupSetId;    // manifest key backup_set_id
  std::string backupSetName;  // manifest key backup_set_name
  // Manifest key destination_id, else the id of the set's first destination.
  std::string destinationId;
  // Display name of the destination it was read from; empty when unknown.
  std::string destination;
  BackupSet backupSet;
  IsoTime startedAt;
  IsoTime completedAt;
  // File restore points: manifest key files, empty when absent. Other types:
  // empty (their "files" stay in `manifest`).
  std::vector<ManifestFile> files;
  std::vector<std::string> includePaths;
  std::optional<std::string> storagePrefix;
  // The manifest, already unwrapped from its encryption envelope; without
  // "files" for a file restore point (see above).
  Json manifest;
  // Index, in backupSet's destinations, of the destination the restore
  // point was read from; a restore reads it from there. Absent where the
  // creator does not know it.
  std::optional<std::size_t> destinationIndex = std::nullopt;
  // A listing that read only the manifests' heads left `files` empty for
  // this file restore point although its list may hold entries;
  // RealRestoreRunner::readFileList() reads them. fileCount() and
  // totalBytes() then take the counts the manifest's head holds
  // ("file_count", "total_bytes", written by newer runs), else count
  // `files` as it stands.
  bool fileListDeferred = false;
  // The point is marked as a failed run's under its set's "incomplete/"
  // folder (store_keys.h); the listing sets it.
  bool markedIncomplete = false;
  // Set, with the mark the listings show ("stored by another copy of this
  // installation", "stored by another installation"), when a point of a
  // set this machine runs was stored by another writer (point_writers.h):
  // it is ordered after every other point and never taken as the newest.
  std::optional<std::string> storedByAnotherWriter;
  // What the listing read of the manifest, so that the restore's own read of
  // it is checked against it (RealRestoreRunner::readFileList): two reads of
  // one manifest in one restore must be the same bytes. None where the
  // creator did not read it.
  std::optional<ManifestBytesRead> listedBytes;

  // Set when the point is a failed run's: what its manifest records of the
  // run (run_completeness.h), or, for a point only marked so, a record
  // without names or count.
  std::optional<RunCompleteness> failedRun() const;

  bool isHyperv() const { return type == "hyperv"; }
  bool isSql() const { return type == "sql"; }
  bool isSysstate() const { return type == "sysstate"; }
  bool isBmr() const { return type == "bmr"; }

  // Items of the restore point, by type: disks of every VM ("hyperv"), the
  // chunk counts of the databases ("sql"), the manifest's files
  // ("sysstate", "bmr"), else the entries of `files`.
  std::int64_t fileCount() const;
  // False only for a file restore point listed without its files whose head
  // holds no counts (a manifest of an older run): its counts are unknown
  // until its list is read or setCounts() is given them.
  bool countsKnown() const;
  // Puts counts into the head fields fileCount() and totalBytes() read.
  void setCounts(std::int64_t fileCount, std::int64_t totalBytes);
  // Bytes, by type: size_bytes of every disk of every VM, of the databases,
  // of the manifest's files; else the sum of size over `files`. Numbers are
  // taken as integers; missing or null ones count 0.
  std::int64_t totalBytes() const;
};

}  // namespace corvane
