/*
 * Checks the local compliance and anti-phishing configurations, from their wire form up to their
 * place in the envelope. The effect of a number outside its set depends on the field. A rejected
 * local action is dropped from a repeated list and the rule stays complete, whereas a rejected
 * vendor leaves a required field unset and makes the message incomplete. In both cases the value
 * is kept among the unknown fields. Builders supply complete and partial messages, and hex strings
 * supply the input that builders cannot express.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/configurations/tests/ConfigurationTestSupport.h"
#include "protocol/tests/WireCases.h"

namespace {

using Compliance = MobileThreatDefenseLocalComplianceConfiguration;
using Rule = MobileThreatDefenseLocalComplianceConfiguration_Rule;
using Pattern = AntiPhishingConfiguration_UrlPattern;

TEST(ComplianceConfigurations, EncodeAsSent) {
  // Repeated actions are written unpacked, so 1 and 5 each get their own tag 10. A precedence of
  // -1 is sign-extended to 64 bits and takes ten varint bytes.
  const std::vector<ovtest::GoldenCase> cases = {
      {"compliance with vendor 0 and no rules",
       [] { return Compliance::builder().setVendor(0).build(); }, "08 00"},
      {"rule with two actions, one tag each",
       [] { return Rule::builder().setThreatId("").addLocalAction(1).addLocalAction(5).build(); },
       "0A 00 10 01 10 05"},
      {"pattern without precedence", [] { return Pattern::builder().setPattern("p").build(); },
       "0A 01 70"},
      {"pattern with precedence -1",
       [] { return Pattern::builder().setPattern("p").setPrecedence(-1).build(); },
       "0A 01 70 10 FF FF FF FF FF FF FF FF FF 01"},
      {"anti-phishing with a pattern in each list",
       [] {
         // The black list is field 3 (tag 1A) and the white list field 4 (tag 22). The switch set
         // to false and the vendor are both written, because they were set.
         return AntiPhishingConfiguration::builder()
             .setAntiPhishingEnabled(false)
             .setVendor(1)
             .addBlackList(Pattern::builder().setPattern("b").build())
             .addWhiteList(Pattern::builder().setPattern("w").setPrecedence(2).build())
             .build();
       },
       "08 00 10 01 1A 03 0A 01 62 22 05 0A 01 77 10 02"},
  };
  ovtest::runGoldenCases(cases, ConfigurationsRoot::extensionRegistry());

  // Only a builder can hold actions no check accepts. They go out as set, a negative one as an
  // unsigned 32-bit varint; a parse keeps them among the unknown fields instead.
  const int32_t actions[] = {0, 12, -1};
  // The 3 is the length of the array. Action 12 goes out as 10 0C, and -1 takes five bytes here,
  // not the ten it takes as a precedence.
  EXPECT_EQ(toHex(Rule::builder().setThreatId("").setLocalActionValues(actions, 3).build()->data()),
            "0A 00 10 00 10 0C 10 FF FF FF FF 0F");
  auto rule = Rule::parseFromData(fromHex("0A 00 10 01 10 05"));
  EXPECT_TRUE(
      rule->isEqual(*Rule::builder().setThreatId("").addLocalAction(1).addLocalAction(5).build()));
  auto pattern = Pattern::parseFromData(fromHex("0A 01 70"));
  EXPECT_FALSE(pattern->hasPrecedence());
  // An unset precedence reads as 0, so hasPrecedence() is what separates it from a precedence of 0
  // that was sent.
  EXPECT_EQ(pattern->precedence(), 0);
}

TEST(ComplianceConfigurations, LocalActionsOutsideTheirSetOrPackedGoToUnknownFields) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<int32_t> actions;
    std::string reencoded;
  };
  // Known fields are written first in field order, then the unknown ones. In the second case 11 is
  // accepted while 0 and -1 are not, so the output is threatId, 10 0B, 10 00 and then the ten-byte
  // -1. A packed run has tag 12, field 2 with wire type 2, and is kept whole even though 1 and 5
  // are valid actions.
  const Case cases[] = {
      {"12 between valid actions",
       "0A 01 74 10 03 10 0C 10 04",
       {3, 4},
       "0A 01 74 10 03 10 04 10 0C"},
      {"0 and -1",
       "10 00 0A 01 74 10 FF FF FF FF FF FF FF FF FF 01 10 0B",
       {11},
       "0A 01 74 10 0B 10 00 10 FF FF FF FF FF FF FF FF FF 01"},
      {"a packed run", "0A 00 12 02 01 05", {}, "0A 00 12 02 01 05"},
      {"a packed run after a plain action",
       "0A 00 10 02 12 02 01 05",
       {2},
       "0A 00 10 02 12 02 01 05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = Rule::parseFromData(fromHex(c.input));
    EXPECT_EQ(rule->localAction(), c.actions);
    // Unknown fields are grouped by number, so two rejected actions still count as one entry.
    EXPECT_EQ(rule->unknownFields()->fields().count(2), 1u);
    EXPECT_EQ(toHex(rule->data()), c.reencoded);
  }
  auto packed = Rule::parseFromData(fromHex("0A 00 12 02 01 05"));
  // The run is stored as the two bytes 01 05 without being split into values, which is why it can
  // be written back with its original tag.
  EXPECT_EQ(packed->unknownFields()->fields().at(2).lengthDelimited,
            std::vector<ovpb::Bytes>{fromHex("01 05")});
}

TEST(ComplianceConfigurations, VendorOutsideItsSetLeavesTheConfigurationIncomplete) {
  struct Case {
    const char* name;
    // Returns the common base type so that both configurations can share one table.
    std::function<std::shared_ptr<const ovpb::Message>(const std::string&)> parse;
    std::string vendorHex;
    // Supplies the other required field, so the rejected vendor is the single reason for an
    // incomplete message.
    std::string rest;
    // The vendor is field 1 in the compliance configuration and field 2 in the anti-phishing one.
    int32_t number;
    uint64_t stored;
  };
  const auto compliance = [](const std::string& hex) { return parsePartial<Compliance>(hex); };
  const auto antiPhishing = [](const std::string& hex) {
    return parsePartial<AntiPhishingConfiguration>(hex);
  };
  const Case cases[] = {
      {"compliance vendor 2", compliance, "08 02", "", 1, 2},
      {"compliance vendor -1", compliance, "08 FF FF FF FF FF FF FF FF FF 01", "", 1, UINT64_MAX},
      {"anti-phishing vendor 2", antiPhishing, "10 02", "08 01", 2, 2},
      {"anti-phishing vendor -1", antiPhishing, "10 FF FF FF FF FF FF FF FF FF 01", "08 01", 2,
       UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.parse(c.rest.empty() ? c.vendorHex : c.rest + " " + c.vendorHex);
    EXPECT_FALSE(message->isInitialized());
    EXPECT_EQ(message->unknownFields()->fields().at(c.number).varints,
              std::vector<uint64_t>{c.stored});
  }
  auto compliancePartial = parsePartial<Compliance>("08 02");
  EXPECT_FALSE(compliancePartial->hasVendor());
  // Vendor 0 is itself a valid value, so this reading alone does not show that the vendor was
  // rejected.
  EXPECT_EQ(compliancePartial->vendor(), 0);
  EXPECT_EQ(failureKind([] { Compliance::builder().build(); }), "UninitializedMessage");
}

TEST(ComplianceConfigurations, AntiPhishingNeedsBothSwitchesAndCompletePatterns) {
  // Makes a new builder per case, so clearing a field in one does not affect the next. Both fields
  // hold false or 0, which shows that being set is enough.
  auto complete = [] {
    auto builder = AntiPhishingConfiguration::builder();
    builder.setAntiPhishingEnabled(false).setVendor(0);
    return builder;
  };
  // Has a precedence but no pattern text; buildPartial() is needed because build() would throw.
  auto incompletePattern = Pattern::builder().setPrecedence(1).buildPartial();
  const std::vector<ovtest::RequiredFieldCase> cases = {
      {"both set, enabled NO", complete().buildPartial(), true},
      {"without antiPhishingEnabled", complete().clearAntiPhishingEnabled().buildPartial(), false},
      {"without vendor", complete().clearVendor().buildPartial(), false},
      {"incomplete block pattern", complete().addBlackList(incompletePattern).buildPartial(),
       false},
      {"incomplete allow pattern", complete().addWhiteList(incompletePattern).buildPartial(),
       false},
  };
  ovtest::runRequiredFieldCases(cases, ConfigurationsRoot::extensionRegistry());
}

TEST(ComplianceConfigurations, TravelAsExtensions130And139) {
  // 92 08 is the varint 1042 = 130 * 8 + 2, and DA 08 is 1114 = 139 * 8 + 2.
  const std::string compliance = kEnvelopeHead + " 92 08 08 08 00 12 04 0A 02 69 64";
  const std::string antiPhishing = kEnvelopeHead + " DA 08 04 08 01 10 00";
  auto parsed = Configuration::parseFromData(fromHex(compliance), configurationsRegistry());
  auto typed = parsed->getExtension(Compliance::configuration());
  ASSERT_EQ(typed->rules().size(), 1u);
  EXPECT_EQ(typed->rulesAtIndex(0)->threatId(), "id");
  EXPECT_TRUE(Configuration::parseFromData(fromHex(antiPhishing), configurationsRegistry())
                  ->getExtension(AntiPhishingConfiguration::configuration())
                  ->antiPhishingEnabled());

  // 12 00 is a rule of length zero, so its threatId is missing although the vendor is present.
  const std::string ruleWithoutThreat = kEnvelopeHead + " 92 08 04 08 00 12 00";
  EXPECT_EQ(failureKind([&] {
              Configuration::parseFromData(fromHex(ruleWithoutThreat), configurationsRegistry());
            }),
            "UninitializedMessage");
  EXPECT_EQ(toHex(Configuration::parseFromData(fromHex(ruleWithoutThreat))->data()),
            ruleWithoutThreat);
}

}  // namespace
