#pragma once
// Test support (header only): an independent reader of a plaintext folder
// store of one set, for the tests that run several processes against it.
// It reads the files directly, not through the product's catalog:
//  - every index parses, its pack exists, and every body the index names
//    lies in that pack and hashes to its chunk id (an index paired with
//    another run's pack fails here);
//  - every manifest parses, and every file it lists has its chunk in some
//    index whose pack holds it;
//  - no temporary file is left anywhere in the store.
// Returns one text per problem; empty when the store is sound.
// Also: content that gzip cannot shrink, and the one file of a store with a
// given extension.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hashing/content_hasher.h"
#include "models/json_reading.h"
#include "pack/pack_reader.h"

namespace corvane::clitest {

inline std::vector<std::string> checkFolderStore(const std::filesystem::path& root, const std::string& userId,
                                                 const std::string& setId) {
  namespace fs = std::filesystem;
  std::vector<std::string> problems;
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    return Bytes(text.begin(), text.end());
  };
  const fs::path base = root / "users" / userId / "sets" / setId;
  std::set<std::string> goodChunks;
  if (fs::exists(base / "packs")) {
    for (const auto& entry : fs::directory_iterator(base / "packs")) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() != ".idx") continue;
      const fs::path pack = entry.path().parent_path() / (entry.path().stem().string() + ".pack");
      if (!fs::exists(pack)) {
        problems.push_back("index without its pack: " + name);
        continue;
      }
      try {
        const PackIndex index = PackIndex::parse(read(entry.path()));
        const Bytes body = read(pack);
        for (const auto& [id, location] : index.entries()) {
          const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(location);
          if (static_cast<std::uint64_t>(range.start + range.length) > body.size()) {
            problems.push_back(name + ": chunk " + id + " lies beyond the end of its pack");
            continue;
          }
          const Bytes chunk(body.begin() + range.start, body.begin() + range.start + range.length);
          if (hashChunk(chunk) != id) {
            problems.push_back(name + ": chunk " + id + " does not match its pack's bytes");
            continue;
          }
          goodChunks.insert(id);
        }
      } catch (const std::exception& e) {
        problems.push_back(name + ": " + e.what());
      }
    }
  }
  if (fs::exists(base / "manifests")) {
    for (const auto& entry : fs::directory_iterator(base / "manifests")) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() != ".json") continue;
      try {
        const Bytes bytes = read(entry.path());
        const Json manifest = Json::parse(bytes.begin(), bytes.end());
        for (const Json& file : manifest.at("files")) {
          const std::string hash = file.at("hash").get<std::string>();
          if (!goodChunks.count(hash)) {
            problems.push_back(name + ": " + file.at("relative_path").get<std::string>() + " has no stored chunk");
          }
        }
      } catch (const std::exception& e) {
        problems.push_back(name + ": " + e.what());
      }
    }
  }
  if (fs::exists(root)) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
        problems.push_back("temporary file left: " + entry.path().string());
      }
    }
  }
  return problems;
}

// Content that gzip cannot shrink, so its stored body is as long as it is.
inline std::string incompressible(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (char& c : out) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(state >> 56);
  }
  return out;
}

// The only file under `store` with this extension.
inline std::filesystem::path onlyFileEndingWith(const std::filesystem::path& store, const std::string& extension) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(store)) {
    if (e.path().extension() == extension) found.push_back(e.path());
  }
  EXPECT_EQ(found.size(), 1u) << extension;
  return found.empty() ? std::filesystem::path() : found.front();
}

}  // namespace corvane::clitest
