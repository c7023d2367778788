/*
 * Checks parseInteger and the reading and rewriting of IsoTime values, each with one table of
 * accepted and refused texts.
 */
#include "models/json_reading.h"

#include <gtest/gtest.h>

#include "models/iso_time.h"
#include "models/scratch_env_test_fixture.h"

namespace corvane {
namespace {

using JsonReadingTest = testing::ScratchEnvTest;

// The two 64-bit limits and the value one past the maximum exercise the overflow test and the
// final negation. "0x1F" gives 1 * 16 + 15 = 31, and "1 2" fails because white space is skipped at
// the ends but not between digits.
TEST_F(JsonReadingTest, ParsesIntegersAsStoredNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {{"30", 30},
               {" 30 ", 30},
               {"+7", 7},
               {"-12", -12},
               {"0x1F", 31},
               {"-0x10", -16},
               {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", std::nullopt},
               {"", std::nullopt},
               {"  ", std::nullopt},
               {"abc", std::nullopt},
               {"1.5", std::nullopt},
               {"0x", std::nullopt},
               {"1 2", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << '"' << c.text << '"';
}

// The written form may differ from the text read: 03:04:05 at +02:00 becomes 01:04:05 with "Z", a
// plain date gains midnight, and a missing fraction is written as ".000".
TEST_F(JsonReadingTest, IsoTimesKeepTheirForm) {
  struct Case {
    const char* text;
    bool ok;
    bool utc;
    const char* written;
  } cases[] = {
      {"2026-01-02T03:04:05.678", true, false, "2026-01-02T03:04:05.678"},
      {"2026-01-02T03:04:05.678901Z", true, true, "2026-01-02T03:04:05.678901Z"},
      {"2026-01-02T03:04:05+02:00", true, true, "2026-01-02T01:04:05.000Z"},
      {"2026-01-02 03:04:05", true, false, "2026-01-02T03:04:05.000"},
      {"2026-01-02", true, false, "2026-01-02T00:00:00.000"},
      {"tomorrow", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto t = IsoTime::parse(c.text);
    // ASSERT leaves the test on a mismatch, and the next line skips rows that rightly give no
    // time, so t is dereferenced just when it holds one.
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->utc, c.utc) << c.text;
    EXPECT_EQ(t->toIsoString(), c.written) << c.text;
  }
}

}  // namespace
}  // namespace corvane
