/*
 * Checks hex decoding by a table: either letter case is accepted, and one bad character refuses
 * the whole text.
 */
#include "Beaconer/checkin/OVCommandRequestSaver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(OVCommandRequestSaverTest, HexTextDecodesPairsAndAnOddLengthGetsALeadingZero) {
  struct Case {
    std::string text;
    std::optional<std::vector<uint8_t>> bytes;
  };
  // "abc" is read as "0abc", giving 0x0A and 0xBC. Empty text decodes to no bytes, which differs
  // from nullopt.
  const Case cases[] = {
      {"", std::vector<uint8_t>{}},
      {"abc", std::vector<uint8_t>{0x0A, 0xBC}},
      {"00ffA0", std::vector<uint8_t>{0x00, 0xFF, 0xA0}},
      {"zz12", std::nullopt},
      {"1g", std::nullopt},
      {"12 4", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OVCommandRequestSaver::dataWithHexString(c.text), c.bytes) << c.text;
  }
}

}  // namespace
