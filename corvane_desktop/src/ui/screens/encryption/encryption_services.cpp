/*
 * Decides which key, rotation and audit service the encryption pages use: the one their services
 * struct points to, or else that service's shared instance, chosen anew at every call.
 */
#include "ui/screens/encryption/encryption_services.h"

#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "ui/screens/encryption/dek_rotation_include.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

EncryptionKeyService& EncryptionServices::keyService() const {
  return keys ? *keys : EncryptionKeyService::instance();
}

DekRotationService& EncryptionServices::rotationService() const {
  return rotation ? *rotation : DekRotationService::instance();
}

EncryptionAuditService& EncryptionServices::auditService() const {
  return audit ? *audit : EncryptionAuditService::instance();
}

// Hands back a copy, so later changes to the context's struct do not reach it.
EncryptionServices encryptionServicesOf(const PageContext& context) {
  return context.encryption ? *context.encryption : EncryptionServices{};
}

}  // namespace corvane::ui
