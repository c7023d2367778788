#pragma once
// The native-backend switch of the encryptor factory: tryCreateNative and
// nativeStatus (declared in aes_gcm_encryptor.h) keep, per thread, whether the
// native backend has failed and why. The first failure on a thread, whether
// the library is missing or building an encryptor raised an error, disables
// the native backend on that thread for good; other threads decide for
// themselves. Internal to the encryption folder.

#include <functional>

#include "encryption/aes_gcm_encryptor.h"

namespace corvane::native_detail {

// Builds a native encryptor: one, nothing (backend unavailable), or an error.
using NativeCreator = std::function<std::unique_ptr<AesGcmEncryptor>(ByteSpan key)>;

// tryCreateNative with the native constructor given, so tests can make it
// fail in each way. A failure writes one note to standard error when it was
// an error (at most once per thread, since the thread is disabled after it).
std::unique_ptr<AesGcmEncryptor> tryCreateNativeWith(ByteSpan key, const NativeCreator& create);

}  // namespace corvane::native_detail
