#pragma once
// The wall clock as the runtime reads it. It is a plain function so that tests
// can fix the time a run log or a timer sees; production code passes
// systemClock(). Calling it is as cheap as std::chrono::system_clock::now().

#include <chrono>
#include <functional>

#include "common/time_format.h"

namespace corvane {

using Clock = std::function<SystemTime()>;

inline Clock systemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace corvane
