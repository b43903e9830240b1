/*
 * Pins down how the branding message treats its required float `scale`: its wire bytes, equality
 * and hash, and what happens when it is missing or arrives with the wrong wire type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/tests/WireCases.h"
#include "protocol/whitelabel/WhitelabelRoot.h"

namespace {

using ovpb::Bytes;

std::shared_ptr<const WhitelabelBrandingDetails> withScale(float scale) {
  return WhitelabelBrandingDetails::builder().setScale(scale).build();
}

// The tag 0x0D is field 1 with wire type 5 (1 << 3 | 5), followed by four little-endian bytes:
// 1.5f is 0x3FC00000, hence 00 00 C0 3F. A set zero is written too, because presence decides and
// not the value.
TEST(WhitelabelBrandingDetailsTest, ScaleIsAlwaysFiveBytes) {
  // Reading back writes the same bytes, so the sign of zero survives too.
  ovtest::runGoldenCases({
      {"2", withScale(2.0f), {0x0D, 0x00, 0x00, 0x00, 0x40}},
      {"1.5", withScale(1.5f), {0x0D, 0x00, 0x00, 0xC0, 0x3F}},
      {"0", withScale(0.0f), {0x0D, 0x00, 0x00, 0x00, 0x00}},
      {"-0", withScale(-0.0f), {0x0D, 0x00, 0x00, 0x00, 0x80}},
      {"largest float",
       withScale(std::numeric_limits<float>::max()),
       {0x0D, 0xFF, 0xFF, 0x7F, 0x7F}},
  });
}

// Equality follows float comparison, not the bytes: the two zeros encode differently yet are
// equal, so their hashes must agree as well.
TEST(WhitelabelBrandingDetailsTest, ScaleComparesAsAFloat) {
  EXPECT_TRUE(withScale(-0.0f)->isEqual(*withScale(0.0f)));
  EXPECT_EQ(withScale(-0.0f)->hash(), withScale(0.0f)->hash());
  auto nan = withScale(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(nan->isEqual(*withScale(std::numeric_limits<float>::quiet_NaN())));
  // Two NaN messages differ, but one message still equals itself.
  EXPECT_TRUE(nan->isEqual(*nan));
  EXPECT_EQ(withScale(1.5f)->description(), "scale: 1.5\n");
}

TEST(WhitelabelBrandingDetailsTest, ScaleIsTheOneRequiredField) {
  auto unset = WhitelabelBrandingDetails::builder().setMenuTextColor("red").buildPartial();
  EXPECT_FALSE(unset->isInitialized());
  EXPECT_EQ(unset->scale(), 0.0f);
  // Only field 3 is written (0x1A is 3 << 3 | 2, then length 3). The unset scale adds no bytes
  // although its getter reads 0.
  EXPECT_EQ(unset->data(), (Bytes{0x1A, 0x03, 'r', 'e', 'd'}));
  EXPECT_THROW(WhitelabelBrandingDetails::builder().setMenuTextColor("red").build(),
               ovpb::ProtocolBufferException);

  // Clearing removes the presence, not just the value, so `hasScale` is what tells a cleared scale
  // from a set zero.
  auto cleared = WhitelabelBrandingDetails::builder().setScale(2.0f).clearScale().buildPartial();
  EXPECT_FALSE(cleared->hasScale());
  EXPECT_EQ(cleared->scale(), 0.0f);

  // Field 1 as a varint is not the scale: it is kept as an unknown field and the scale is missing.
  const Bytes varintOne = {0x08, 0x01};
  // Caught by hand because the test also checks the exception's kind.
  try {
    WhitelabelBrandingDetails::parseFromData(varintOne);
    ADD_FAILURE() << "parse succeeded";
  } catch (const ovpb::ProtocolBufferException& e) {
    EXPECT_EQ(e.kind(), "UninitializedMessage");
  }
  // Merging and `buildPartial` skip the required-field check, so the kept unknown field can be
  // inspected and written back unchanged.
  WhitelabelBrandingDetails_Builder builder = WhitelabelBrandingDetails::builder();
  builder.mergeFromData(varintOne, WhitelabelRoot::extensionRegistry());
  auto partial = builder.buildPartial();
  EXPECT_FALSE(partial->hasScale());
  EXPECT_EQ(partial->unknownFields()->fields().at(1).varints, std::vector<uint64_t>{1});
  EXPECT_EQ(partial->data(), varintOne);
  // Adding a message class or an extension to this root means updating these counts.
  EXPECT_EQ(WhitelabelRoot::messageClasses().size(), 1u);
  EXPECT_EQ(WhitelabelRoot::extensionRegistry().size(), 0u);
}

}  // namespace
