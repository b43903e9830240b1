/*
 * Pins the wire bytes, printed text and merge behaviour of a message with two optional nested
 * blocks, each holding two lists of strings. Table cases are built, encoded and compared with
 * fixed bytes and text, then parsed back both alone and inside an envelope under number 125. A
 * second test covers what happens when the same block arrives twice, on the wire or through the
 * builder.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/AndroidTestSupport.h"

namespace {

using android_test::envelopeWith;
using android_test::fromHex;
using android_test::toHex;
using Restrictions = AndroidSamsungPhoneRestrictionsConfiguration;
using Details = AndroidSamsungPhoneRestrictionsConfiguration_RestrictionsDetails;

TEST(AndroidSamsungPhoneRestrictions, GoldenFormsAndPrintedBlocks) {
  struct Case {
    const char* name;
    std::shared_ptr<const Restrictions> message;
    const char* bytes;
    const char* printed;
  };
  // Nothing here is required, so a message with no fields builds and encodes to no bytes. A block
  // that is set but empty is still written as 0A 00 and printed with its braces. In the third case
  // 0A 06 opens a six-byte block holding 0A 01 61 and 12 01 62. Duplicates and empty strings in
  // the lists must survive.
  const Case cases[] = {
      {"nothing set", Restrictions::builder().build(), "", ""},
      {"present empty details",
       Restrictions::builder().setIncomingCalls(Details::builder().build()).build(), "0A 00",
       "incomingCalls {\n}\n"},
      {"one restriction and one exception",
       Restrictions::builder()
           .setIncomingCalls(Details::builder().addRestrictions("a").addExceptions("b").build())
           .build(),
       "0A 06 0A 01 61 12 01 62", "incomingCalls {\n  restrictions: a\n  exceptions: b\n}\n"},
      {"outgoing with duplicates and an empty string",
       Restrictions::builder()
           .setOutgoingCalls(Details::builder()
                                 .addRestrictions("x")
                                 .addRestrictions("x")
                                 .addExceptions("")
                                 .build())
           .build(),
       "12 08 0A 01 78 0A 01 78 12 00",
       "outgoingCalls {\n  restrictions: x\n  restrictions: x\n  exceptions: \n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(c.message->data()), c.bytes);
    EXPECT_EQ(c.message->description(), c.printed);
    auto parsed = Restrictions::parseFromData(c.message->data());
    EXPECT_TRUE(parsed->isEqual(*c.message));
    // The same payload must come out equal when it is reached through the registry, including the
    // first case, where the envelope carries a payload of length zero.
    auto enveloped = Configuration::parseFromData(envelopeWith(125, c.message->data()),
                                                  ConfigurationsRoot::extensionRegistry());
    EXPECT_TRUE(enveloped->getExtension(Restrictions::configuration())->isEqual(*c.message));
  }
  // Each list element is written with its own tag and length, in the order it was added.
  auto details = Details::builder().addRestrictions("a").addRestrictions("b").build();
  EXPECT_EQ(toHex(details->data()), "0A 01 61 0A 01 62");
}

TEST(AndroidSamsungPhoneRestrictions, RepeatedDetailsMergeByAppendingTheirLists) {
  // Field 1 occurs twice, first with a and b, then with c and d. The second occurrence is merged
  // into the first and does not replace it, so restrictions become a, c and exceptions b, d.
  auto parsed =
      Restrictions::parseFromData(fromHex("0A 06 0A 01 61 12 01 62 0A 06 0A 01 63 12 01 64"));
  EXPECT_EQ(parsed->incomingCalls()->restrictions(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(parsed->incomingCalls()->exceptions(), (std::vector<std::string>{"b", "d"}));
  EXPECT_FALSE(parsed->hasOutgoingCalls());

  auto builder =
      Restrictions::builder().setOutgoingCalls(Details::builder().addRestrictions("a").build());
  // Merging through the builder follows the same rule as the wire: b is appended after a. Merging
  // an empty block then adds nothing and clears nothing.
  builder.mergeOutgoingCalls(Details::builder().addRestrictions("b").build());
  builder.mergeOutgoingCalls(Details::builder().build());
  auto merged = builder.build();
  EXPECT_EQ(merged->outgoingCalls()->restrictions(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(merged->outgoingCalls()->exceptions().empty());
}

}  // namespace
