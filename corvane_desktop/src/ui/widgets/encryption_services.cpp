/*
 * Resolves the three encryption services at the moment of each call: a set pointer wins, null
 * falls back to the shared instance, and onReach has already run on the calling thread by then.
 */
#include "ui/widgets/encryption_services.h"

#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "ui/bridge/dek_rotation_include.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

EncryptionKeyService& EncryptionServices::keyService() const {
  if (onReach) onReach();
  return keys ? *keys : EncryptionKeyService::instance();
}

DekRotationService& EncryptionServices::rotationService() const {
  if (onReach) onReach();
  return rotation ? *rotation : DekRotationService::instance();
}

EncryptionAuditService& EncryptionServices::auditService() const {
  if (onReach) onReach();
  return audit ? *audit : EncryptionAuditService::instance();
}

// With none in the context, a default object stands in, so callers need no null check.
EncryptionServices encryptionServicesOf(const PageContext& context) {
  return context.encryption ? *context.encryption : EncryptionServices{};
}

}  // namespace corvane::ui
