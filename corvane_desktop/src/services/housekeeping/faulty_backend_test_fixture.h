#pragma once
// Test support: a backend that forwards to a real one (a LocalBackend in a
// scratch folder) and fails on cue: reads of chosen keys fail (a transient
// error, not an absence) or answer absent, deletes of chosen keys answer false or raise, and
// listings of chosen prefixes come back incomplete, puts under chosen
// prefixes are refused. Counts what passes.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "services/storage/backup_backend.h"

namespace corvane::testing_support {

class FaultyBackend : public BackupBackend {
 public:
  explicit FaultyBackend(BackupBackend& inner) : inner_(inner) {}

  std::string name() const override { return inner_.name(); }
  KeyListing listChecked(const std::string& prefix) override {
    ++lists;
    {
      std::lock_guard lock(mu_);
      ++listsOf[prefix];
    }
    if (failListings.count(prefix)) {
      KeyListing listing = inner_.listChecked(prefix);
      listing.complete = false;
      listing.detail = "listing interrupted";
      return listing;
    }
    return inner_.listChecked(prefix);
  }
  ObjectRead read(const std::string& key) override {
    {
      std::lock_guard lock(mu_);
      ++reads[key];
      auto it = failReadsLeft.find(key);
      if (it != failReadsLeft.end() && it->second > 0) {
        --it->second;
        return ObjectRead::failed("simulated transient read failure");
      }
      auto absent = absentReadsLeft.find(key);
      if (absent != absentReadsLeft.end() && absent->second > 0) {
        --absent->second;
        return ObjectRead{};  // "not there", as a server answers 404 while it heals
      }
    }
    if (onRead) onRead(key);
    return inner_.read(key);
  }
  ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length) override {
    {
      std::lock_guard lock(mu_);
      ++reads[key];
    }
    return inner_.readRange(key, offset, length);
  }
  bool put(const std::string& key, ByteSpan bytes) override {
    {
      std::lock_guard lock(mu_);
      for (const auto& prefix : refusePutsUnder) {
        if (key.rfind(prefix, 0) == 0) return false;
      }
    }
    return inner_.put(key, bytes);
  }
  // The inner backend's versions only when `forwardVersions` is set (else
  // none, as a destination that cannot tell them cheaply).
  std::optional<std::string> objectVersion(const std::string& key) override {
    return forwardVersions ? inner_.objectVersion(key) : std::nullopt;
  }
  bool remove(const std::string& key) override {
    if (refuseDeletes.count(key)) return false;
    if (throwOnDelete.count(key)) throw std::runtime_error("simulated delete failure");
    ++removes;
    return inner_.remove(key);
  }

  // Guarded by lock() while other threads may put.
  std::set<std::string> refusePutsUnder;
  std::set<std::string> failListings;
  std::map<std::string, int> failReadsLeft;  // key -> number of reads that fail
  std::map<std::string, int> absentReadsLeft;  // key -> number of reads that answer absent
  std::set<std::string> refuseDeletes;
  std::set<std::string> throwOnDelete;
  std::function<void(const std::string&)> onRead;
  bool forwardVersions = false;
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  std::map<std::string, int> reads;
  std::map<std::string, int> listsOf;
  std::atomic<int> lists = 0;
  int removes = 0;

 private:
  BackupBackend& inner_;
  std::mutex mu_;
};

}  // namespace corvane::testing_support
