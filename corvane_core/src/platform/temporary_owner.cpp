#include "platform/temporary_owner.h"

#include <unistd.h>

#include <cstdio>

#include "platform/process_liveness.h"

namespace corvane {

namespace {

constexpr std::uint64_t kNineDigits = 1000000000ULL;

// FNV-1a of the host name, cut to 9 digits.
std::uint64_t machineDigits() {
  static const std::uint64_t digits = [] {
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : localHostName()) {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
    return hash % kNineDigits;
  }();
  return digits;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string temporaryOwnerTag(std::uint64_t unique) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%09llu%09llu", static_cast<unsigned long long>(machineDigits()),
                static_cast<unsigned long long>(unique % kNineDigits));
  return std::to_string(::getpid()) + "-" + digits;
}

bool temporaryOwnerGone(std::string_view tag) {
  const std::size_t dash = tag.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view pid = tag.substr(0, dash);
  const std::string_view digits = tag.substr(dash + 1);
  if (!allDigits(pid) || pid.size() > 9 || digits.size() != 18 || !allDigits(digits)) return false;
  char machine[16];
  std::snprintf(machine, sizeof machine, "%09llu", static_cast<unsigned long long>(machineDigits()));
  if (digits.substr(0, 9) != machine) return false;
  return !processIsAlive(std::stoll(std::string(pid)));
}

std::string_view temporaryOwnerTagOf(std::string_view name, std::string_view marker) {
  const std::size_t at = name.rfind(marker);
  if (at == std::string_view::npos) return {};
  return name.substr(at + marker.size());
}

}  // namespace corvane
