#include "encryption/native/native_aes_gcm.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "encryption/aes_gcm_blob.h"
#include "encryption/native/bcrypt_windows.h"

namespace corvane {

namespace {

struct NativeState {
  bool disabled = false;
  std::optional<std::string> reason;
};
// Each worker thread keeps its own: a failure in one says nothing of another.
thread_local NativeState tlsNative;

void disableAfterError(const std::string& what) {
  tlsNative.disabled = true;
  tlsNative.reason = what;
  // A note for whoever reads the process's standard error; a failed write
  // changes nothing.
  const std::string note =
      "AesGcmEncryptor: loading the native AES-GCM implementation failed, using the "
      "portable implementation: " +
      what + "\n";
  (void)std::fputs(note.c_str(), stderr);
}

}  // namespace

namespace native_detail {

std::unique_ptr<AesGcmEncryptor> tryCreateNativeWith(ByteSpan key, const NativeCreator& create) {
  // A caller's bad key is its own error, not a failure of the native backend.
  aes_gcm::requireKeySize(key);
  if (tlsNative.disabled) return nullptr;
  try {
    if (auto native = create(key)) return native;
  } catch (const std::exception& e) {
    disableAfterError(e.what());
    return nullptr;
  } catch (...) {
    disableAfterError("unknown error");
    return nullptr;
  }
  tlsNative.disabled = true;
  if (!tlsNative.reason) tlsNative.reason = "platform has no native backend available";
  return nullptr;
}

}  // namespace native_detail

std::unique_ptr<AesGcmEncryptor> tryCreateNative(ByteSpan key) {
  return native_detail::tryCreateNativeWith(
      key, [](ByteSpan k) -> std::unique_ptr<AesGcmEncryptor> { return BCryptAesGcm::tryCreate(k); });
}

std::string nativeStatus() {
  if (!tlsNative.disabled) return "native=bcrypt-windows (candidate)";
  return "native=unavailable (" + tlsNative.reason.value_or("unknown") + ")";
}

}  // namespace corvane
