#pragma once
// The simulated virtual disk files.
//
// A base disk (.vhdx / .vhd) is plain bytes: seeded runs of zeros, repeated
// patterns, incompressible and text-like 64 KiB blocks. A differencing disk
// "<stem>_<GUID>.avhdx" lies beside its parent:
//   "CVAVHDX1" | u32 parent path length | parent path (Windows, UTF-8) |
//   u32 block size (65536) | records: u64 block index, block bytes
// A later record of a block supersedes an earlier one. Stored alone it is
// useless, as a real differencing disk is.

#include <cstdint>
#include <optional>
#include <string>

#include "core/sim_root.h"

namespace winsim::hv {

inline constexpr std::uint32_t kBlockSize = 64 * 1024;

// Writes a seeded base disk of `bytes` (a multiple of 64 KiB is best).
// Disks of one `templateSeed` are equal but for a few blocks that depend on
// `seed` (template clones); templateSeed 0: all of it depends on `seed`.
void writeBaseDisk(const fs::path& file, std::uint64_t bytes, std::uint64_t seed, std::uint64_t templateSeed = 0);

// A seeded 64 KiB block (the writer's data).
std::string seededBlock(std::uint64_t seed, std::uint64_t index);

bool isDifferencingFile(const fs::path& file);
// Makes an empty differencing file whose parent is `parentWindowsPath`.
void createDifferencing(const fs::path& file, const std::string& parentWindowsPath);
// The parent path recorded in a differencing file; nullopt for a base disk.
std::optional<std::string> differencingParent(const fs::path& file);
// Rewrites the parent path of a differencing file (after a merge repoints it).
void setDifferencingParent(const fs::path& file, const std::string& parentWindowsPath);
// Appends one block record.
void appendBlock(const fs::path& file, std::uint64_t index, const std::string& block);
// Merges a differencing file's blocks into `target` (a base disk: written in
// place; a differencing file: appended as records).
void mergeInto(const fs::path& differencing, const fs::path& target);

// A GUID-shaped text derived from a seed text (stable identifiers).
std::string stableGuid(const std::string& seedText);
// A fresh random GUID in upper case, as Hyper-V writes them in file names.
std::string newGuid();

}  // namespace winsim::hv
