/*
 * Checks that bytes pass through a message unchanged and that the field readers give nothing for
 * values of another type.
 */
#include "runtime/message.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Message, BytesTravelAsBinaryAndSurviveACopy) {
  const Bytes body = {0x00, 0xff, 0x10, 0x00};
  Message m = {{"cmd", "append"}, {"body", binaryValue(body)}};
  const Message copy = m;  // what crossing a channel does
  // The copy must keep its own four bytes when the original's field is replaced. An empty byte
  // array is still a binary value, so it reads back as empty Bytes and not as nothing.
  m["body"] = binaryValue(Bytes{});
  EXPECT_EQ(bytesValue(copy["body"]), body);
  EXPECT_EQ(bytesValue(m["body"]), Bytes{});
  EXPECT_FALSE(bytesValue(Message("text")));
  EXPECT_FALSE(bytesValue(Message::array({0, 255})));
}

TEST(Message, FieldReadersGiveNothingForTheWrongShape) {
  // UINT64_MAX is an integer in JSON but does not fit std::int64_t, so integerField() must refuse
  // it instead of wrapping it to -1.
  const Message m = {{"n", 5}, {"neg", -2}, {"f", 1.5}, {"b", true}, {"s", "x"}, {"big", UINT64_MAX}};
  EXPECT_EQ(integerField(m, "n"), 5);
  EXPECT_EQ(integerField(m, "neg"), -2);
  EXPECT_FALSE(integerField(m, "f"));
  EXPECT_FALSE(integerField(m, "b"));
  EXPECT_FALSE(integerField(m, "s"));
  EXPECT_FALSE(integerField(m, "big"));
  EXPECT_FALSE(integerField(m, "missing"));
  EXPECT_FALSE(integerField(Message::array({1}), "n"));
  EXPECT_EQ(textField(m, "s"), "x");
  EXPECT_FALSE(textField(m, "n"));
}

TEST(Message, KindIsCmdThenType) {
  EXPECT_EQ(messageKind({{"cmd", "append"}, {"type", "x"}}), "append");
  EXPECT_EQ(messageKind({{"type", "ready"}}), "ready");
  EXPECT_EQ(messageKind({{"cmd", 3}}), "");
  EXPECT_EQ(messageKind(Message()), "");
}

}  // namespace
}  // namespace corvane
