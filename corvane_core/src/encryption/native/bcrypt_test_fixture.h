#pragma once
// Test helpers for the native encryptor: where the stand-in library was built
// and running code on a fresh thread (whose native-backend state is new).

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace corvane::testing_support {

// libcorvane_bcrypt.so beside the test executable, where the build puts it.
inline std::string builtLayerPath() {
  char exe[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, len > 0 ? static_cast<std::size_t>(len) : 0);
  return path.substr(0, path.rfind('/') + 1) + "libcorvane_bcrypt.so";
}

// Runs `fn` on a new thread and returns its result; an exception crosses back.
template <typename Fn>
auto onFreshThread(Fn fn) -> decltype(fn()) {
  std::optional<decltype(fn())> result;
  std::exception_ptr error;
  std::thread([&] {
    try {
      result.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
  }).join();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Sets (or, given nothing, unsets) CORVANE_BCRYPT_LIBRARY for the life of
// the object, then restores it.
class ScopedLayerLocation {
 public:
  explicit ScopedLayerLocation(const std::optional<std::string>& location) {
    if (const char* old = std::getenv(kVar)) previous_ = old;
    if (location) {
      ::setenv(kVar, location->c_str(), 1);
    } else {
      ::unsetenv(kVar);
    }
  }
  ~ScopedLayerLocation() {
    if (previous_) {
      ::setenv(kVar, previous_->c_str(), 1);
    } else {
      ::unsetenv(kVar);
    }
  }
  ScopedLayerLocation(const ScopedLayerLocation&) = delete;
  ScopedLayerLocation& operator=(const ScopedLayerLocation&) = delete;

 private:
  static constexpr const char* kVar = "CORVANE_BCRYPT_LIBRARY";
  std::optional<std::string> previous_;
};

}  // namespace corvane::testing_support
