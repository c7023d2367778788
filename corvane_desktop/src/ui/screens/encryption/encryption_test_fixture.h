#pragma once
// Window tests of the encryption pages: the root over the real state and the
// account-backend stand-in (UiTest), with a key service of its own (cheap
// Argon2id costs, key files in the scratch home), its audit log and a
// rotation service on the same database, handed to the pages through the
// page context. Helpers read the key files' bytes and find widgets.
#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/keys_test_fixture.h"
#include "services/protect/machine_protector.h"
#include "ui/app/page_host.h"
#include "ui/bridge/dek_rotation_include.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/encryption_seams.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace corvane::ui::testing {

inline constexpr const char* kGoodPassphrase = "correct horse battery staple";

class EncryptionPagesTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    EncryptionKeyService::Options options;
    options.setupParams = [](Bytes salt) { return testing_support::fastKdfParams(std::move(salt)); };
    options.clock = [this] {
      serviceWorked();
      return std::chrono::system_clock::now();
    };
    keys_ = std::make_unique<EncryptionKeyService>(db_, audit_, protector_, options);
    DekRotationService::Options rotationOptions;
    rotationOptions.notifier = [this](const std::string& title, const std::string& body) {
      rotationToasts_.push_back(title + " | " + body);
    };
    rotationOptions.storeLocks.pollInterval = std::chrono::milliseconds(20);
    rotationOptions.clock = [this] {
      serviceWorked();
      return std::chrono::system_clock::now();
    };
    rotation_ = std::make_unique<DekRotationService>(db_, *keys_, audit_, rotationOptions);
    rotation_->setManifestEnumerator([this] { return enumerate_ ? enumerate_() : std::vector<RotationManifestEntry>{}; });
    services_.keys = keys_.get();
    services_.rotation = rotation_.get();
    services_.audit = &audit_;
    accountPorts_.keys = keys_.get();
  }
  void TearDown() override {
    UiTest::TearDown();
    rotation_.reset();
    keys_.reset();
  }

  // The root, with the pages pointed at the fixture's services.
  CorvaneApp& startEncryptionApp() {
    startApp(nullptr, false);
    app().pages().encryption = &services_;
    pump();
    return app();
  }

  // Every key file and its bytes (a changed byte shows as a difference).
  std::map<std::string, std::string> keyFileBytes() const {
    std::map<std::string, std::string> out;
    const std::filesystem::path dir = keys_->keyFilePaths().verifierPath.parent_path();
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      out[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  int pushedCount() { return app().pageHost().pushedCount(); }
  QString lastMessage() const { return presenter_.messages.empty() ? QString() : presenter_.messages.back().text; }
  MessageKind lastMessageKind() const {
    return presenter_.messages.empty() ? MessageKind::neutral : presenter_.messages.back().kind;
  }
  QString shot(QWidget* w, const QString& name, QSize size = QSize(1120, 720)) {
    return shoot(w ? w : &app().window(), name, size);
  }

  // The services' own seams (their clocks, the audit log's cipher status,
  // read at every record) call this on the thread doing the work.
  void serviceWorked() {
    if (onServiceWork_) onServiceWork_();
  }

  LocalMachineProtector protector_;
  // Set before the pages start; called from any thread.
  std::function<void()> onServiceWork_;
  EncryptionAuditService audit_{db_, [this] {
                                  serviceWorked();
                                  return std::string("native=portable");
                                }};
  std::unique_ptr<EncryptionKeyService> keys_;
  std::unique_ptr<DekRotationService> rotation_;
  std::function<std::vector<RotationManifestEntry>()> enumerate_;
  std::vector<std::string> rotationToasts_;
  EncryptionSeams services_;
};

}  // namespace corvane::ui::testing
