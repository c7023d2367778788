#pragma once
// EncryptionSeams: the key, rotation and audit services the encryption
// pages, the run-now gate and every other page that reaches the keys call
// (PageContext carries them). The window leaves the pointers null and
// gets the process-wide instances; tests hand in services over a scratch key
// folder and database. The accessors may be called from any thread (the
// instances open their database on first use, so a page calls them inside
// its worker's work, never on the GUI thread).
#include <functional>

namespace corvane {
class DekRotationService;
class EncryptionAuditService;
class EncryptionKeyService;
}  // namespace corvane

namespace corvane::ui {

struct PageContext;

struct EncryptionSeams {
  EncryptionKeyService* keys = nullptr;      // null: EncryptionKeyService::instance()
  DekRotationService* rotation = nullptr;    // null: DekRotationService::instance()
  EncryptionAuditService* audit = nullptr;   // null: EncryptionAuditService::instance()
  // Runs on the calling thread each time an accessor below is called (tests
  // note the thread: the pages reach a service only on a worker).
  std::function<void()> onReach;

  EncryptionKeyService& keyService() const;
  DekRotationService& rotationService() const;
  EncryptionAuditService& auditService() const;
};

// The services of this context (the process-wide ones when it names none).
EncryptionSeams encryptionSeamsOf(const PageContext& context);

}  // namespace corvane::ui
