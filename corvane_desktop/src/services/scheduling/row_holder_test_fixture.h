#pragma once
// Test support (header only): the text another live process of this
// installation (the test's parent, say) names itself by in a row of
// scheduler_locks, as the current version writes it.

#include <sys/types.h>

#include <string>

#include "platform/installation_id.h"
#include "platform/process_liveness.h"

namespace corvane {

inline std::string rowHolderOfProcess(const std::string& role, pid_t pid) {
  ProcessHolder holder = thisProcessHolder();
  holder.pid = pid;
  holder.start = processStartTime(pid).value_or(0);
  return role + "@" + holderTag(holder) + "-" + std::to_string(pid);
}

}  // namespace corvane
