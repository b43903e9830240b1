/*
 * Pins down Base64 encoding and a lenient decoder: fixed vectors first, then what decoding skips
 * or rejects, then round trips over growing data with line breaks inserted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/OVBase64.h"

namespace {

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(OVBase64Test, EncodesWithPaddingForPartialGroups) {
  struct Case {
    std::vector<uint8_t> input;
    std::string encoded;
  };
  // Lengths 0 to 6 cover each possible remainder of a three-byte group. The last case reaches the
  // end of the alphabet: its bits split into 63, 63, 56 and 0, which are "//4A".
  const Case cases[] = {
      {bytesOf(""), ""},
      {bytesOf("f"), "Zg=="},
      {bytesOf("fo"), "Zm8="},
      {bytesOf("foo"), "Zm9v"},
      {bytesOf("foob"), "Zm9vYg=="},
      {bytesOf("fooba"), "Zm9vYmE="},
      {bytesOf("foobar"), "Zm9vYmFy"},
      {{0xFF, 0xFE, 0x00}, "//4A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ovu_base64Encode(c.input), c.encoded);
    // The predicted length must count the padding too, for instance 4 for a single byte.
    EXPECT_EQ(ovu_base64EncodedLength(c.input.size()), c.encoded.size());
    EXPECT_EQ(ovu_dataFromBase64String(c.encoded), c.input) << c.encoded;
  }
}

TEST(OVBase64Test, DecoderSkipsEverythingOutsideTheAlphabet) {
  const std::vector<uint8_t> foobar = bytesOf("foobar");
  for (const char* text : {"Zm9vYmFy", "Zm9v\nYmFy", "Z\r\nm9vYm\nFy\n", "Zm9vYmFy  \n",
                           "  Zm9v YmFy", "Zm9v=YmFy", "Zm9v*Ym$F#y"}) {
    EXPECT_EQ(ovu_dataFromBase64String(text), foobar) << text;
  }
  // Padding is only skipped, so a trailing partial group decides the length alone.
  EXPECT_EQ(ovu_dataFromBase64String("Zm8"), bytesOf("fo"));
  // Two characters carry 12 bits: one whole byte, with the 4 left over dropped. A lone character
  // has only 6 bits and yields nothing.
  EXPECT_EQ(ovu_dataFromBase64String("Zg"), bytesOf("f"));
  EXPECT_TRUE(ovu_dataFromBase64String("Z").empty());
  EXPECT_EQ(ovu_dataFromBase64String("Zm9vY"), bytesOf("foo"));
}

TEST(OVBase64Test, DecoderGivesNothingForNonASCIIOrAlphabetFreeText) {
  // Unlike the ASCII strays above, a byte outside ASCII voids the whole result, even with valid
  // groups around it.
  EXPECT_TRUE(ovu_dataFromBase64String("Zm9v\xC3\xA9YmFy").empty());
  EXPECT_TRUE(ovu_dataFromBase64String("====").empty());
  EXPECT_TRUE(ovu_dataFromBase64String(" \n\t ").empty());
  EXPECT_TRUE(ovu_dataFromBase64String("").empty());
}

TEST(OVBase64Test, EveryByteSequenceSurvivesARoundTripWithLineBreaks) {
  std::vector<uint8_t> data;
  for (int length = 0; length < 70; ++length) {
    std::string encoded = ovu_base64Encode(data);
    std::string wrapped;
    for (size_t index = 0; index < encoded.size(); ++index) {
      wrapped += encoded[index];
      // Seven is not a multiple of four, so successive breaks fall at different places within the
      // four-character groups.
      if (index % 7 == 6) wrapped += "\r\n";
    }
    EXPECT_EQ(ovu_dataFromBase64String(encoded), data);
    EXPECT_EQ(ovu_dataFromBase64String(wrapped + "\n"), data);
    // Appending after the checks makes the first pass test empty data and the last one 69 bytes.
    data.push_back(static_cast<uint8_t>(length * 37 + 11));
  }
}

}  // namespace
