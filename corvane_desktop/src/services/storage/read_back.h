#pragma once
// Reading an object back after it was stored, to compare it with what was
// sent. A run's manifest is its restore point: a destination that took the
// upload but does not give it back as written (a server of another kind
// that answers every request with success, an upload damaged on the way and
// stored as it arrived) must fail the run, not leave a point that cannot be
// listed or read behind a "complete".
//
// Blocking; any thread. Cost: the object read once, a range of at most
// 4 MiB at a time, and `expected` read once; memory: two such ranges.

#include <optional>
#include <string>

#include "net/byte_source.h"
#include "services/storage/backup_backend.h"

namespace corvane {

// None when the object at `key` holds exactly the bytes of `expected` (read
// from where it stands to its end), else what differs in words for the
// user: "it is not there", "it could not be read back (<why>)", "it reads
// back different from what was written (from byte <n>)", "it reads back
// longer than the <n> bytes written". Raises what `expected` raises.
std::optional<std::string> readBackMismatch(BackupBackend& backend, const std::string& key, ByteSource& expected);

// Whether a mismatch of readBackMismatch() is a read that failed ("it could
// not be read back (...)"), which tells nothing of the object's bytes.
bool readBackFailed(const std::string& mismatch);

// None when the object at `key` is there and exactly `size` bytes long
// (its size where the destination tells it cheaply, else its last byte read
// and nothing after it), else in words: "it is not there as written", "it
// is <n> bytes long, not the <size> bytes written", "it reads back longer
// than the <size> bytes written", "it could not be read back (<why>)". For
// an object too large to read back whole that must be confirmed stored
// before anything names it. Cost: one or two small reads.
std::optional<std::string> storedLengthMismatch(BackupBackend& backend, const std::string& key, std::int64_t size);

}  // namespace corvane
