#include "foundation/base/OVHex.h"

#include <gtest/gtest.h>

TEST(OVHex, BytesGoThereAndBackWhole) {
  const std::string everyByte = [] {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
    return bytes;
  }();
  EXPECT_EQ(ovu_hexString(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(ovu_bytesFromHex(ovu_hexString(everyByte)), everyByte);
  EXPECT_EQ(ovu_bytesFromHex("0FaB"), std::string("\x0f\xab"));
  EXPECT_EQ(ovu_bytesFromHex(""), std::string());
}

TEST(OVHex, TextThatIsNotHexGivesNothing) {
  for (const char* text : {"0", "abc", "0g", "+1", "-1", " 1", "1 ", "0x"}) {
    EXPECT_EQ(ovu_bytesFromHex(text), std::nullopt) << text;
  }
}
