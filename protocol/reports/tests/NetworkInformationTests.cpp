/*
 * Exercises a network record that holds singular fields and a list of nested parameter records,
 * each with its own list of strings. The tests pin the encoding of nested lists, the merge rules,
 * and the handling of unknown fields in the outer and the nested message. Merging two messages and
 * parsing their joined bytes must give the same result, which ties the builder and the parser to
 * one set of rules.
 */
#include <gtest/gtest.h>

#include "protocol/reports/ReportsRoot.h"
#include "protocol/tests/WireCases.h"

namespace reports_test {

using ovpb::Bytes;
using ovtest::as;
using ovtest::classOf;
using ovtest::joined;
using ovtest::unknownVarints;
using ovtest::WireCase;

namespace {

// The list is taken by value so that it can be moved into the setter instead of being copied
// again.
std::shared_ptr<const NetworkParameters> parameters(std::vector<std::string> values) {
  return NetworkParameters::builder().setParameterArray(std::move(values)).build();
}

TEST(NetworkInformationTest, EncodesListsElementByElement) {
  // The list is field 14, so it follows roaming (9) and the subscriber code (10) although it was
  // added first. 262 is 2 * 128 + 6, written 86 02. The first element has length 5: 0A 01 'a' plus
  // 0A 00 for the empty string. An element without content still appears, as 72 00.
  const std::vector<ovtest::GoldenCase> cases = {
      {"empty", NetworkInformation::builder().build(), {}},
      {"cleared list",
       NetworkInformation::builder().addParameters(parameters({"a"})).clearParameters().build(),
       {}},
      {"elements after the singular fields",
       NetworkInformation::builder()
           .addParameters(parameters({"a", ""}))
           .addParameters(NetworkParameters::builder().build())
           .setSubscriberMcc(262)
           .setIsRoaming(true)
           .build(),
       {0x48, 0x01, 0x50, 0x86, 0x02, 0x72, 0x05, 0x0A, 0x01, 'a', 0x0A, 0x00, 0x72, 0x00}},
  };
  ovtest::runGoldenCases(cases, ReportsRoot::extensionRegistry());
  auto parsed = NetworkInformation::parseFromData(cases[2].encoding.bytes);
  // ASSERT ends the test here on a wrong size, before the indexed reads below.
  ASSERT_EQ(parsed->parameters().size(), 2u);
  EXPECT_EQ(parsed->parametersAtIndex(0)->parameter(), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(parsed->parametersAtIndex(1)->parameter().empty());
  EXPECT_EQ(parsed->description(),
            "isRoaming: 1\nsubscriberMcc: 262\nparameters {\n  parameter: a\n  parameter: \n}\n"
            "parameters {\n}\n");
}

TEST(NetworkInformationTest, MergeAppendsListsAndTakesOnlyPresentFields) {
  auto existing = NetworkInformation::builder()
                      .setIccid("89")
                      .setCurrentMcc(1)
                      .addParameters(parameters({"first"}))
                      .build();
  auto other = NetworkInformation::builder()
                   .setCurrentMcc(2)
                   .addParameters(parameters({"second"}))
                   .addParameters(parameters({"third"}))
                   .build();
  // iccid is unset in other, so the old value survives; the code set on both sides becomes 2; the
  // lists join as first, second, third.
  auto merged = existing->toBuilder().mergeFrom(*other).build();
  EXPECT_EQ(merged->iccid(), "89");
  EXPECT_EQ(merged->currentMcc(), 2);
  ASSERT_EQ(merged->parameters().size(), 3u);
  EXPECT_EQ(merged->parametersAtIndex(0)->parameterAtIndex(0), "first");
  EXPECT_EQ(merged->parametersAtIndex(2)->parameterAtIndex(0), "third");

  // The same field met twice on the wire appends in the same way.
  Bytes twice = existing->data();
  Bytes more = other->data();
  // The order matters: existing comes first, so the later value 2 wins for the singular field, as
  // it does in mergeFrom.
  twice.insert(twice.end(), more.begin(), more.end());
  EXPECT_TRUE(NetworkInformation::parseFromData(twice)->isEqual(*merged));
}

TEST(NetworkInformationTest, HighFieldsStayUnknownInBothMessages) {
  // This unknown field is length-delimited: (100 << 3) | 2 is 802, written A2 06, followed by
  // length 1 and the byte.
  const Bytes field100 = {0xA2, 0x06, 0x01, 'z'};
  ovtest::runWireCases(
      {
          {"parameters with field 100", classOf<NetworkParameters>(),
           joined({field100, {0x0A, 0x01, 'a'}}), true, joined({{0x0A, 0x01, 'a'}, field100})},
          {"information with field 100", classOf<NetworkInformation>(),
           joined({field100, {0x38, 0x01}}), true, joined({{0x38, 0x01}, field100})},
      },
      ReportsRoot::extensionRegistry());
}

}  // namespace
}  // namespace reports_test
