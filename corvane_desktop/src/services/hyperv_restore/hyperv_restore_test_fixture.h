#pragma once
// Fixture of the Hyper-V restore tests: the backup fixture's simulated host
// and store, plus restore points read back by key and a restore runner over
// the store, its target folder in scratch.

#include <fstream>

#include "services/hyperv_backup/hyperv_test_fixture.h"
#include "services/hyperv_restore/hyperv_restore_point.h"
#include "services/hyperv_restore/hyperv_restore_runner.h"

namespace corvane::hyperv_testing {

class HypervRestoreTest : public HypervRunnerTest {
 protected:
  ManifestInfo point(const std::string& key, const BackupSet& of) {
    std::shared_ptr<AesGcmEncryptor> enc = store_->keys_->encryptor();
    return loadHypervRestorePoint(*store_->backend_, key, of, enc.get());
  }
  ManifestInfo point(const std::string& key) { return point(key, set()); }

  fs::path target(const std::string& name = "restore") const { return store_->scratch_.root() / name; }

  HypervRestoreResult restore(const ManifestInfo& p, const std::set<std::string>& names = {},
                              const fs::path& into = {}, HypervRestoreOptions options = {},
                              const std::optional<CancellationToken>& token = std::nullopt,
                              const std::function<void(const HypervRestoreProgress&)>& onProgress = {}) {
    if (!options.keys) options.keys = store_->keys_.get();
    HypervRestoreRunner runner(p, (into.empty() ? target() : into).string(), store_->backend_, options);
    return runner.restore(names, token, onProgress);
  }

  // Every file below a folder, relative, sorted.
  static std::vector<std::string> filesUnder(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace corvane::hyperv_testing
