#pragma once
// Test support for store housekeeping and restores: a fixture that points
// PROGRAMDATA and XDG_DATA_HOME at a fresh scratch folder (removed after the
// test), and helpers that write packs, indexes and manifests the way a
// backup run lays them out.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "hashing/content_hasher.h"
#include "pack/pack_writer.h"
#include "services/storage/backup_backend.h"

namespace corvane::testing_support {

class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-restore-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    std::filesystem::create_directories(scratch_ / "programdata");
    std::filesystem::create_directories(scratch_ / "xdg");
    ::setenv("PROGRAMDATA", (scratch_ / "programdata").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch_ / "xdg").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(scratch_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(scratch_, ec);
  }
  const std::filesystem::path& scratch() const { return scratch_; }

 private:
  std::filesystem::path scratch_;
};

inline std::string packKey(const std::string& userId, const std::string& setId, std::int64_t runStartMs,
                           const char* extension) {
  return "users/" + userId + "/sets/" + setId + "/packs/" + std::to_string(runStartMs) + extension;
}

inline std::string manifestKey(const std::string& userId, const std::string& setId, std::int64_t runStartMs) {
  return "users/" + userId + "/sets/" + setId + "/manifests/" + std::to_string(runStartMs) + ".json";
}

// One stored chunk: its id and the body as it lies in the pack.
struct StoredChunk {
  std::string id;
  Bytes body;
};

// Writes a pack of the bodies and its index (index only when `withIndex`).
// Each chunk's id names it in the index (it need not be the hash of the body).
inline void writePack(BackupBackend& backend, const std::string& userId, const std::string& setId,
                      std::int64_t runStartMs, const std::vector<StoredChunk>& chunks, bool withIndex = true) {
  PackWriter writer;
  for (const auto& chunk : chunks) writer.appendChunk(chunk.body, fromHex(chunk.id));
  Bytes pack;
  PackStream stream = writer.streamPack();
  while (auto piece = stream.nextBlock()) pack.insert(pack.end(), piece->begin(), piece->end());
  ASSERT_TRUE(backend.put(packKey(userId, setId, runStartMs, ".pack"), pack));
  if (withIndex) {
    ASSERT_TRUE(backend.put(packKey(userId, setId, runStartMs, ".idx"), writer.buildIdxBytes()));
  }
}

// A chunk id made from a short text, for tests that never look at bodies.
inline std::string idOf(const std::string& text) { return hashChunk(toBytes(text)); }

}  // namespace corvane::testing_support
