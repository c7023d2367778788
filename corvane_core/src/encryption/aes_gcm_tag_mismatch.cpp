/*
 * Recognises a failed tag check by error type and exact text, so rewording either message where it
 * is thrown breaks the match.
 */
#include "encryption/aes_gcm_tag_mismatch.h"

#include <string_view>

#include "common/errors.h"

namespace corvane {

bool isTagMismatch(const std::exception& error) {
  const auto* state = dynamic_cast<const StateError*>(&error);
  if (state == nullptr) return false;
  const std::string_view text = state->message();
  return text == "AES-GCM authentication failed" || text == "BCryptDecrypt NTSTATUS=0xc000a002";
}

}  // namespace corvane
