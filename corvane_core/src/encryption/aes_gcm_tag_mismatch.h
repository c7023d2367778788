#pragma once
// Telling a blob whose GCM tag did not verify (a wrong key, or bytes altered
// or cut short since they were sealed) from every other decrypt failure (a
// disposed encryptor, a worker shut down, a fault of the cipher library).
// The portable encryptor and the stream decryptor raise StateError "AES-GCM
// authentication failed"; the native one raises StateError "BCryptDecrypt
// NTSTATUS=0xc000a002" (STATUS_AUTH_TAG_MISMATCH). A restore decrypt worker
// hands either on as a StateError with the same text, so the text is what
// is compared, never the thrower.
//
// Pure; any thread.

#include <exception>

namespace corvane {

bool isTagMismatch(const std::exception& error);

}  // namespace corvane
