#pragma once
// LocalBackend: a destination that is a folder (a local disk, a network
// share, the folder a Drive client synchronises). The object of key K is the
// file K below the root, "/" separating folders.
//
// Every object is written under a temporary name beside its final one
// ("<name>.tmp-<pid>-<n>"), synced and renamed into place, so a crash or a
// failed stream never leaves a torn object under its key; list() skips such
// temporary files. Keys that would leave the root ("..", ".", empty or
// absolute segments, backslashes, drive letters) are refused.
//
// A file built at stagingPathFor(key) (a temporary name beside the object's
// final one) is stored by putFile() and createFile() with an fsync and a
// rename (or link): the bytes are written once, not copied, so the folder
// never holds a finished file and its copy at once. With an upload limit the
// move first waits as long as a copy of its bytes would (the run keeps its
// pace). putFile() of any other file copies it as putStream() does.
//
// A run's cancellation token (setCancelToken) stops a write between pieces
// and a paced wait at once; the write then fails as any other, leaving
// nothing under the key.
//
// Temporaries whose writer, a process of this machine, is gone are removed
// by the listings that come across them and by stagingPathFor() in its
// folder; others after a day (temporary_owner.h).
//
// Exclusive creation (createStream, createFile) writes and syncs a temporary
// file as put does, then hard-links it to the final name, which fails when
// the name exists: two writers never replace each other's object. Where the
// file system has no hard links, it renames without replacing
// (RENAME_NOREPLACE).
//
// A key rotation and its abort call refuseNewStoreFolders(): their writes
// then never make the destination's folder or a set's folder (a drive
// unplugged mid-way leaves nothing on this machine's disk in its place).
//
// Never raises: failures become false, an empty listing or a failed read,
// each logged as "LocalBackend: ...". Thread-safe; keeps no open files.

#include <filesystem>

#include "services/storage/backup_backend.h"

namespace corvane {

class LocalBackend : public BackupBackend {
 public:
  LocalBackend(std::filesystem::path root, std::string name);

  std::string name() const override { return name_; }
  KeyListing listChecked(const std::string& prefix) override;
  ObjectRead read(const std::string& key) override;
  ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length) override;
  ObjectRead readRangeInto(const std::string& key, std::int64_t offset, std::span<std::uint8_t> out) override;
  bool put(const std::string& key, ByteSpan bytes) override;
  bool putStream(const std::string& key, ByteSource& source) override;
  bool putFile(const std::string& key, const std::filesystem::path& path, std::uint64_t size) override;
  std::optional<std::filesystem::path> stagingPathFor(const std::string& key) override;
  CreateOutcome createStream(const std::string& key, ByteSource& source) override;
  CreateOutcome createFile(const std::string& key, const std::filesystem::path& path, std::uint64_t size) override;
  bool remove(const std::string& key) override;
  // Device, inode, size and the modification and change times in
  // nanoseconds: every put renames a new file into place.
  std::optional<std::string> objectVersion(const std::string& key) override;
  // The regular file's size.
  std::optional<std::int64_t> objectSize(const std::string& key) override;
  std::string identity() const override { return "folder:" + root_.string(); }
  void refuseNewStoreFolders() override { refuseNewStoreFolders_ = true; }

  const std::filesystem::path& root() const { return root_; }

  // True when `key` names a file strictly below the root.
  static bool isSafeKey(const std::string& key);

 private:
  std::filesystem::path fileFor(const std::string& key) const;
  // Waits on the limiter for `size` bytes, a piece at a time.
  void paceStagedFile(std::uint64_t size) const;
  // Makes the folder `file` of `key` goes into; with refuseNewStoreFolders()
  // raises FileSystemError instead when the root or the set's folder is
  // missing.
  void makeFoldersFor(const std::string& key, const std::filesystem::path& file) const;

  std::filesystem::path root_;
  std::string name_;
  bool refuseNewStoreFolders_ = false;
};

}  // namespace corvane
