#include "platform/temporary_owner.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/installation_id.h"
#include "platform/process_liveness.h"

namespace corvane {

namespace {

constexpr std::uint64_t kNineDigits = 1000000000ULL;

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string temporaryOwnerPrefix() { return std::to_string(::getpid()) + "-" + holderDigits(); }

std::string temporaryOwnerTag(std::uint64_t unique) {
  static const std::string start = [] {
    const std::optional<std::uint64_t> value = processStartTime(::getpid());
    return value ? std::to_string(*value) : std::string();
  }();
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09llu", static_cast<unsigned long long>(unique % kNineDigits));
  return temporaryOwnerPrefix() + digits + start;
}

bool temporaryOwnerGone(std::string_view tag) {
  const std::size_t dash = tag.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view pid = tag.substr(0, dash);
  const std::string_view digits = tag.substr(dash + 1);
  // 27 digits (installation, boot, unique), then the writer's start (up to
  // 20 digits) when it was kept. Older tags began with 9 digits of the host
  // name, which no installation's digits equal: their readers judge them by
  // their age.
  if (!allDigits(pid) || pid.size() > 9 || digits.size() < 27 || digits.size() > 47 || !allDigits(digits)) return false;
  std::uint64_t start = 0;
  try {
    if (digits.size() > 27) start = std::stoull(std::string(digits.substr(27)));
  } catch (const std::exception&) {
    return false;  // a start no process can have: not a tag of ours
  }
  return judgeHolderDigits(digits.substr(0, 18), std::stoll(std::string(pid)), start) == HolderVerdict::gone;
}

std::string_view temporaryOwnerTagOf(std::string_view name, std::string_view marker) {
  const std::size_t at = name.rfind(marker);
  if (at == std::string_view::npos) return {};
  return name.substr(at + marker.size());
}

}  // namespace corvane
