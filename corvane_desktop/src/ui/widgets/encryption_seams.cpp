/*
 * Picks, for each key, rotation or audit call, the service handed in or else the process-wide
 * instance, running onReach before the choice so that the hook precedes any first use of an
 * instance.
 */
#include "ui/widgets/encryption_seams.h"

#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "ui/bridge/dek_rotation_include.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

EncryptionKeyService& EncryptionSeams::keyService() const {
  if (onReach) onReach();
  return keys ? *keys : EncryptionKeyService::instance();
}

DekRotationService& EncryptionSeams::rotationService() const {
  if (onReach) onReach();
  return rotation ? *rotation : DekRotationService::instance();
}

EncryptionAuditService& EncryptionSeams::auditService() const {
  if (onReach) onReach();
  return audit ? *audit : EncryptionAuditService::instance();
}

// Answers a copy, whose pointers still refer to services it does not own.
EncryptionSeams encryptionSeamsOf(const PageContext& context) {
  return context.encryption ? *context.encryption : EncryptionSeams{};
}

}  // namespace corvane::ui
