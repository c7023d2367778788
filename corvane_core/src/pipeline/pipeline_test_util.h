#pragma once
// Test helpers for the pipeline suites: deterministic data, an in-memory
// ChunkSource and an in-memory chunk store that records every callback.

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "chunking/fastcdc_engine.h"
#include "common/bytes.h"

namespace corvane::testing {

inline Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Serves a buffer, at most `maxRead` bytes per read.
class MemorySource : public ChunkSource {
 public:
  explicit MemorySource(const Bytes& data, std::size_t maxRead = 1 << 20) : data_(data), maxRead_(maxRead) {}
  std::size_t read(std::uint8_t* out, std::size_t capacity) override {
    std::size_t n = std::min({capacity, maxRead_, data_.size() - pos});
    if (n > 0) std::memcpy(out, data_.data() + pos, n);
    pos += n;
    return n;
  }
  std::size_t pos = 0;

 private:
  const Bytes& data_;
  std::size_t maxRead_;
};

// A chunk store behind the pipelines' callbacks.
struct MemoryStore {
  std::map<std::string, Bytes> bodies;
  std::vector<std::string> existsAsked;
  std::vector<std::string> uploaded;

  bool exists(const std::string& id) {
    existsAsked.push_back(id);
    return bodies.count(id) != 0;
  }
  void upload(const std::string& id, Bytes body) {
    uploaded.push_back(id);
    bodies[id] = std::move(body);
  }
  Bytes fetch(const std::string& id) { return bodies.at(id); }

  auto existsFn() {
    return [this](const std::string& id) { return exists(id); };
  }
  auto uploadFn() {
    return [this](const std::string& id, Bytes body) { upload(id, std::move(body)); };
  }
  auto fetchFn() {
    return [this](const std::string& id) { return fetch(id); };
  }
};

}  // namespace corvane::testing
