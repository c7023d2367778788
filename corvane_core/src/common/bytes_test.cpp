/*
 * Pins the byte helpers, the text forms of the errors and the time conversions to literal expected
 * values. The tests share no state, so they can run in any order. Only the local-time and
 * elapsed-time checks depend on the machine, and they are written to hold in whatever zone or at
 * whatever speed it runs.
 */
#include "common/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/errors.h"
#include "common/time_format.h"

namespace corvane {
namespace {

TEST(Bytes, HexRoundTripAndErrors) {
  Bytes b{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(toHex(b), "000fa0ff");
  EXPECT_EQ(fromHex("000FA0ff"), b);
  // Three digits fail the length check before a digit is read; "zz" has an even length and reaches
  // the digit check.
  EXPECT_THROW(fromHex("abc"), InvalidArgumentError);
  EXPECT_THROW(fromHex("zz"), InvalidArgumentError);
}

TEST(Bytes, HexDigitValueAndItsNeighbours) {
  // The rejected characters sit directly beside each accepted range: '/' and ':' around the
  // digits, '`' and 'g' around a-f, '@' and 'G' around A-F. '\xff' is negative where char is
  // signed.
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10}, {'F', 15},
                                        {'/', -1}, {':', -1}, {'`', -1}, {'g', -1},  {'@', -1}, {'G', -1},
                                        {' ', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& [c, value] : cases) EXPECT_EQ(hexDigitValue(c), value) << static_cast<int>(c);
}

TEST(Bytes, ConstantTimeEquals) {
  EXPECT_TRUE(constantTimeEquals(toBytes("abc"), toBytes("abc")));
  EXPECT_FALSE(constantTimeEquals(toBytes("abc"), toBytes("abd")));
  EXPECT_FALSE(constantTimeEquals(toBytes("abc"), toBytes("ab")));
}

TEST(Bytes, SecureZeroClearsExactlyTheRangeItIsGiven) {
  Bytes buffer(1000, 0xA5);
  // Clears indices 3 to 992, so 2 and 993 are the nearest bytes that must survive.
  secureZero(buffer.data() + 3, 990);
  EXPECT_EQ(buffer[2], 0xA5);
  EXPECT_EQ(buffer[993], 0xA5);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 990);
  secureZero(buffer.data(), 0);  // an empty range touches nothing
  EXPECT_EQ(buffer[0], 0xA5);
  secureZero(buffer);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 1000);
}

TEST(Errors, TextForms) {
  EXPECT_STREQ(IntegrityError("Chunk hash mismatch").what(), "IntegrityError: Chunk hash mismatch");
  EXPECT_STREQ(BackupCancelledException().what(), "BackupCancelledException: Backup cancelled by user");
  EXPECT_EQ(BackupCancelledException().message(), "Backup cancelled by user");
  InvalidArgumentError e("offset", "must be >= 0", "-1");
  EXPECT_STREQ(e.what(), "Invalid argument (offset): must be >= 0: -1");
  EXPECT_EQ(e.name(), "offset");
}

TEST(Errors, ExceptionWhatOfAHeldException) {
  EXPECT_EQ(exceptionWhat(nullptr), "");
  EXPECT_EQ(exceptionWhat(std::make_exception_ptr(IntegrityError("bad chunk"))), "IntegrityError: bad chunk");
  EXPECT_EQ(exceptionWhat(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
  // An int is not a std::exception, so this takes the catch-all branch.
  EXPECT_EQ(exceptionWhat(std::make_exception_ptr(42)), "unknown error");
}

TEST(TimeFormat, IsoFormsRoundTrip) {
  auto t = fromEpochMillis(1765720405123);
  EXPECT_EQ(utcIsoString(t), "2025-12-14T13:53:25.123Z");
  // The last three digits are printed only when the microseconds are not a whole millisecond,
  // hence .123 above and .123456 here.
  auto withMicros = t + std::chrono::microseconds(456);
  EXPECT_EQ(utcIsoString(withMicros), "2025-12-14T13:53:25.123456Z");
  SystemTime parsed;
  ASSERT_TRUE(parseIsoString(utcIsoString(withMicros), parsed));
  EXPECT_EQ(parsed, withMicros);
  // Local text carries no zone suffix, so the parser reads it in the process's own zone, the one
  // that wrote it.
  ASSERT_TRUE(parseIsoString(localIsoString(t), parsed));
  EXPECT_EQ(parsed, t);
  EXPECT_FALSE(parseIsoString("not a time", parsed));
}

TEST(TimeFormat, MillisecondsSinceCountsWholeMillisecondsOnTheSteadyClock) {
  // 1500999 microseconds hold 1500 whole milliseconds; the wide upper bound leaves room for a
  // stalled machine.
  const auto start = std::chrono::steady_clock::now() - std::chrono::microseconds(1500999);
  const std::int64_t elapsed = millisecondsSince(start);
  EXPECT_GE(elapsed, 1500);
  EXPECT_LT(elapsed, 1500 + 60000);
}

}  // namespace
}  // namespace corvane
