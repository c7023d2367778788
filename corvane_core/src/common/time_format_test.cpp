#include "common/time_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>

namespace corvane {
namespace {

// The local form straight from the C library, as the text was made before
// each thread kept its minute's offset.
std::string libraryLocal(SystemTime t) {
  const auto us = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac / 1000));
  std::string out = buf;
  if (frac % 1000 != 0) {
    std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(frac % 1000));
    out += buf;
  }
  return out;
}

class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* was = std::getenv("TZ")) saved_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TimeFormatTest, LocalTextsMatchTheCLibraryAcrossZoneChanges) {
  // Zones with whole-hour, half-hour and 30-minute summer changes, one
  // without changes, and a local mean time of odd seconds before 1900.
  const std::vector<std::pair<const char*, std::vector<std::int64_t>>> zones = {
      {"Europe/Berlin", {1774746000, 1792890000, 0, -1}},       // 2026-03-29 01:00Z, 2026-10-25 01:00Z
      {"America/St_Johns", {1772946600, 1793505600}},            // 2026-03-08, 2026-11-01
      {"Australia/Lord_Howe", {1775313000, 1791043200}},         // 2026-04-05, 2026-10-04
      {"Asia/Kolkata", {1767225600}},
      {"Europe/Amsterdam", {-2840141000, -1693700000}},          // 1880, 1916
  };
  std::mt19937_64 random(11);
  for (const auto& [zone, moments] : zones) {
    SCOPED_TRACE(zone);
    ZoneScope scope(zone);
    for (std::int64_t moment : moments) {
      // Every second from three minutes before to three minutes after, with
      // a fraction now and then.
      for (std::int64_t s = moment - 180; s <= moment + 180; ++s) {
        const SystemTime t = SystemTime(std::chrono::seconds(s)) +
                             std::chrono::microseconds(s % 7 == 0 ? static_cast<std::int64_t>(random() % 1000000) : 0);
        ASSERT_EQ(localIsoString(t), libraryLocal(t)) << s;
      }
    }
    for (int i = 0; i < 2000; ++i) {
      const SystemTime t = SystemTime(std::chrono::microseconds(static_cast<std::int64_t>(random() % 4102444800000000)));
      ASSERT_EQ(localIsoString(t), libraryLocal(t));
    }
  }
}

}  // namespace
}  // namespace corvane
