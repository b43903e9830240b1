/*
 * Writes a dictionary of mixed kinds to the binary form, reads it back and expects an equal value
 * with its keys in the same order.
 */
#include "foundation/storage/OVBinaryPropertyList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "foundation/storage/OVPropertyList.h"

TEST(OVBinaryPropertyList, RoundTripKeepsEveryKindAndTheKeyOrder) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would change it.
  const OVPlistValue original = OVPlistDictionary{
      {"zeta", "first key stays first"},
      {"bool", true},
      {"negative", -42},
      {"large", 9007199254740993LL},
      {"real", 0.1},
      {"text", "ünïcode and \"quotes\""},
      {"empty", ""},
      {"bytes", OVPlistData{0, 1, 2, 255}},
      {"when", OVPlistDate(std::chrono::duration<double>(1700000000.25))},
      {"nested", OVPlistDictionary{{"list", OVPlistArray{1, "two", OVPlistArray{}}}}},
  };
  std::optional<std::string> binary = ovu_propertyListBinaryData(original);
  ASSERT_TRUE(binary);
  EXPECT_THAT(*binary, ::testing::StartsWith("bplist00"));
  std::optional<OVPlistValue> parsed = ovu_propertyListFromData(*binary);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, original);
  // Sorted keys would put "zeta" last, so finding it first shows that insertion order survived.
  EXPECT_EQ(parsed->dictionary()->begin()->first, "zeta");
}
