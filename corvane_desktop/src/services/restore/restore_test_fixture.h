/*
 * Builds backup stores in scratch folders and reads results back, so that restore tests work on
 * real files. A test stores one or more runs with writeBackup(), then lists or restores them
 * through runner(). Both halves must agree on the user "u1" and the set "s1", which are spelled
 * out in each. The key service has to be unlocked before an encrypted run is written. The free
 * functions make repeatable contents and open zip archives for comparison.
 */
#pragma once
// Test support for restores: a key service over scratch folders (from the
// key tests), LocalBackends for a set's destinations, and a small backup
// writer that lays a store out the way the file backup does: one pack of
// whole-file chunks (encrypted under the data key when one is given) with
// its index and key marker, and a file manifest, body-encrypted when a key
// is given.

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "hashing/content_hasher.h"
#include "pack/pack_writer.h"
#include "services/catalog/pack_key_tag.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/key_service_test_fixture.h"
#include "services/restore/real_restore_runner.h"
#include "services/storage/local_backend.h"

namespace corvane::testing_support {

struct SourceFile {
  // Relative to /home/u, without a leading slash: "Docs/a.txt" is recorded with the path
  // "/home/u/Docs/a.txt".
  std::string relativePath;
  Bytes content;
  // Written as the entry's "mode" when given; absent: an entry as older
  // runs wrote it.
  std::optional<std::uint32_t> mode = std::nullopt;
};

class RestoreTest : public KeyServiceTest {
 protected:
  RestoreTest() {
    dest1_ = scratch_.root() / "dest1";
    dest2_ = scratch_.root() / "dest2";
    // The destination's type is not looked at: each one gets a folder backend, and one without a
    // local path gets the empty path.
    options_.backendFactory = [](const DestinationConfig& d) -> std::shared_ptr<BackupBackend> {
      return std::make_shared<LocalBackend>(d.localPath().value_or(""), "Local PC");
    };
    // Borrowed, not owned: a test that replaces keys_ must set this again before it calls
    // runner().
    options_.keys = keys_.get();
  }

  BackupSet set(std::vector<std::filesystem::path> destinations = {}) const {
    if (destinations.empty()) destinations = {dest1_};
    std::vector<DestinationConfig> configs;
    for (const auto& d : destinations) configs.emplace_back(BackupDestination::localPc, d.string());
    return BackupSet({.id = "s1", .name = "Docs", .includePaths = {"/home/u/Docs"}, .destinations = configs});
  }

  RealRestoreRunner runner(std::vector<std::filesystem::path> destinations = {}) const {
    return RealRestoreRunner("u1", {set(std::move(destinations))}, options_);
  }

  // Stores one backup run of the files at the destination folder.
  void writeBackup(const std::filesystem::path& destination, std::int64_t runStartMs,
                   const std::vector<SourceFile>& files, bool encrypted) {
    // A failing ASSERT ends only this function, not the test that called it; a test that must stop
    // there has to check HasFatalFailure() itself.
    LocalBackend backend(destination, "Local PC");
    std::shared_ptr<AesGcmEncryptor> encryptor = encrypted ? keys_->encryptor() : nullptr;
    if (encrypted) {
      ASSERT_NE(encryptor, nullptr) << "unlock the key service first";
    }
    const std::string prefix = "users/u1/sets/s1/";
    PackWriter writer;
    Json entries = Json::array();
    std::map<std::string, bool> stored;
    for (const auto& f : files) {
      // Hashed before encryption, so equal contents have the same id in plain and encrypted runs.
      const std::string id = hashChunk(f.content);
      // The lookup inserts false for an id seen for the first time. Two files with equal contents
      // thus give one chunk in the pack and two manifest entries that share its id.
      if (!stored[id]) {
        stored[id] = true;
        writer.appendChunk(encryptor ? encryptor->encrypt(f.content) : f.content, fromHex(id));
      }
      // The hash doubles as the storage key because each file is a single chunk. The size is that
      // of the plain contents, also in an encrypted run.
      entries.push_back({{"path", "/home/u/" + f.relativePath},
                         {"relative_path", f.relativePath},
                         {"hash", id},
                         {"size", f.content.size()},
                         {"modified_at", "2026-01-02T03:04:05.678"},
                         {"storage_key", id}});
      if (f.mode) entries.back()["mode"] = *f.mode;
    }
    Bytes pack;
    PackStream stream = writer.streamPack();
    while (auto piece = stream.nextBlock()) pack.insert(pack.end(), piece->begin(), piece->end());
    // The start time names everything the run stores: 1000 gives users/u1/sets/s1/packs/1000.pack
    // and users/u1/sets/s1/manifests/1000.json. Runs at one destination therefore need different
    // start times.
    const std::string stem = prefix + "packs/" + std::to_string(runStartMs);
    ASSERT_TRUE(backend.put(stem + ".pack", pack));
    ASSERT_TRUE(backend.put(stem + ".idx", writer.buildIdxBytes()));
    Bytes key = encryptor ? encryptor->keyBytes() : Bytes{};
    PackKeyTag tag = PackKeyTag::forRun(encryptor ? &key : nullptr);
    // The marker is empty; what it tells is in its name.
    ASSERT_TRUE(backend.put(stem + tag.markerSuffix(), Bytes{}));
    Json manifest = {{"version", 1},
                     {"backup_set_id", "s1"},
                     {"backup_set_name", "Docs"},
                     {"user_id", "u1"},
                     {"started_at", localIsoString(fromEpochMillis(runStartMs))},
                     {"completed_at", localIsoString(fromEpochMillis(runStartMs + 1000))},
                     {"include_paths", Json::array({"/home/u/Docs"})},
                     {"destination_id", "local_pc"},
                     {"destination_path", destination.string()},
                     {"files", entries}};
    if (encryptor) {
      // Covers the manifest only; the chunks were encrypted one by one as they were appended.
      manifest = wrapManifestWithBodyEncryption(*encryptor, manifest, *keys_->kdfParams(), keys_->masterKeyEnvelope());
    }
    // Stored last: when an earlier put fails, the function has already returned, so no manifest
    // names a pack that is not there.
    ASSERT_TRUE(backend.put(prefix + "manifests/" + std::to_string(runStartMs) + ".json", toBytes(manifest.dump())));
  }

  // The newest restore point and where it was listed from.
  std::pair<ManifestInfo, std::size_t> newestRestorePoint(std::vector<std::filesystem::path> destinations = {}) {
    ManifestListResult listed = runner(std::move(destinations)).listManifestsWithDiagnostics();
    EXPECT_FALSE(listed.manifests.empty());
    // Relies on the listing putting the newest point first and keeping the two lists parallel. At
    // least one run must have been written, since front() needs an element.
    return {listed.manifests.front(), listed.destinationIndexes.front()};
  }

  std::filesystem::path dest1_;
  std::filesystem::path dest2_;
  RealRestoreRunner::Options options_;
};

inline Bytes patternBytes(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // A xorshift generator: the same size and seed give the same bytes, and a shorter result is the
  // beginning of a longer one. The state must not be zero, or it would stay zero; the largest
  // seed, 255, does not wrap the sum round to it.
  std::uint32_t x = 2463534242u + seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

// Every entry of a zip archive: name → contents.
inline std::map<std::string, Bytes> readZip(const std::filesystem::path& path) {
  std::map<std::string, Bytes> entries;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << "zip error " << error;
  if (!archive) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    Bytes data(st.size);
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    // An empty entry has nothing to read, but is still listed below with empty contents.
    if (st.size > 0) {
      EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    }
    zip_fclose(f);
    entries[st.name] = std::move(data);
  }
  zip_close(archive);
  return entries;
}

// The Unix permission bits of every entry of a zip archive, by name.
inline std::map<std::string, std::uint32_t> zipEntryModes(const std::filesystem::path& path) {
  std::map<std::string, std::uint32_t> modes;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << "zip error " << error;
  if (!archive) return modes;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    const auto index = static_cast<zip_uint64_t>(i);
    EXPECT_EQ(zip_file_get_external_attributes(archive, index, 0, &system, &attributes), 0);
    EXPECT_EQ(system, ZIP_OPSYS_UNIX);
    // The upper 16 bits hold the Unix mode, and the mask drops the file type: 0x81A40000 shifts to
    // 0100644 and leaves 0644.
    modes[zip_get_name(archive, index, 0)] = (attributes >> 16) & 07777;
  }
  zip_close(archive);
  return modes;
}

}  // namespace corvane::testing_support
