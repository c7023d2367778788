#pragma once
// Test fixture of the rotation suites: a key service over scratch folders
// (PROGRAMDATA and XDG_DATA_HOME point at them), a folder destination with
// backup runs written as the runners write them (RotationStoreWriter), and
// a rotation service over both.

#include <gtest/gtest.h>

#include "services/keys/key_service_test_fixture.h"
#include "services/rotation/dek_rotation_service.h"
#include "services/rotation/rotation_store_writer_test_fixture.h"

namespace corvane::testing_support {

class RotationStoreTest : public KeyServiceTest, protected RotationStoreWriter {
 protected:
  RotationStoreTest() : RotationStoreWriter(scratch_.root() / "dest", [this]() -> EncryptionKeyService& { return *keys_; }) {
    keys_->setPassphrase(kPassphrase);
    rotation_ = makeRotation(*keys_);
  }

  std::unique_ptr<DekRotationService> makeRotation(EncryptionKeyService& keys,
                                                   std::function<void()> beforeFinishing = {}) {
    DekRotationService::Options options;
    options.beforeFinishing = std::move(beforeFinishing);
    options.clock = [this] { return now_; };
    options.storeLocks.pollInterval = std::chrono::milliseconds(20);
    options.notifier = [this](const std::string& title, const std::string& body) {
      notifications_.push_back(title + " | " + body);
    };
    auto svc = std::make_unique<DekRotationService>(db_, keys, audit_, options);
    svc->setManifestEnumerator([this] { return enumerate(); });
    return svc;
  }

  SystemTime now_ = fromEpochMillis(1797190380123);  // 2026-12-13T19:33:00.123Z
  std::unique_ptr<DekRotationService> rotation_;
  std::vector<std::string> notifications_;
};

}  // namespace corvane::testing_support
