/*
 * Checks another group of command payloads, from policy violations and container lock, unlock and
 * wipe to configurations, mostly through tables given to shared runners. Beyond bytes and text it
 * fixes the hash formula, the part that field presence plays in equality, and what happens to
 * values and fields the parser does not accept. The last test parses whole envelopes and shows
 * that typed extensions depend on the registry passed to the parser.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/command/tests/CommandTestSupport.h"
#include "protocol/configurations/ConfigurationsRoot.h"

namespace {

using namespace commandtest;

// The type is all a violation needs to be complete, so build() succeeds here. Tests that need an
// untyped violation go to the builder directly.
std::shared_ptr<const PolicyViolationInformation_Violation> violation(int32_t type) {
  return PolicyViolationInformation_Violation::builder().setType(type).build();
}

TEST(ServerRequests, ViolationTypeCheckStartsAtZero) {
  const std::pair<int32_t, bool> cases[] = {{-1, false}, {0, true}, {6, true}, {7, false}};
  for (const auto& [value, valid] : cases) {
    EXPECT_EQ(ViolationTypeIsValidValue(value), valid) << value;
  }
  // A new violation reads 0 with its flag clear, unlike most enums of the schema that start at 1.
  auto fresh = PolicyViolationInformation_Violation::builder().buildPartial();
  // Because 0 is also a valid type, the getter alone cannot tell an unset type from a real one;
  // the flag can.
  EXPECT_FALSE(fresh->hasType());
  EXPECT_EQ(fresh->type(), 0);
}

TEST(ServerRequests, GoldenBytesAndPrintedForms) {
  // Set values are written even when they are zero or empty: type 0 gives 08 00 and an empty key
  // gives 0A 00, while an unset key gives no bytes at all.
  const std::vector<ovtest::GoldenCase> cases = {
      {"violation of type 0 is written", violation(0), "08 00", "type: 0\n"},
      {"violations in list order",
       PolicyViolationInformation::builder()
           .addViolations(violation(6))
           .addViolations(violation(0))
           .build(),
       "0A 02 08 06 0A 02 08 00", "violations {\n  type: 6\n}\nviolations {\n  type: 0\n}\n"},
      {"enrolment address", MdmEnrollment::builder().setMdmEnrollmentUrl("https://m").build(),
       "0A 09 68 74 74 70 73 3A 2F 2F 6D", "mdmEnrollmentUrl: https://m\n"},
      {"unlock without key", ContainerUnlockRequest::builder().build(), "", ""},
      {"unlock with an empty key", ContainerUnlockRequest::builder().setUnlockKey("").build(),
       "0A 00", "unlockKey: \n"},
      {"server action", InternalServerRequest::builder().setAction("sync").build(),
       "0A 04 73 79 6E 63", "action: sync\n"},
      {"lock", ContainerLockRequest::builder().build(), "", ""},
      {"wipe", ContainerWipeRequest::builder().build(), "", ""},
  };
  ovtest::runGoldenCases(cases);

  // Presence, not value, decides equality.
  EXPECT_FALSE(
      violation(0)->isEqual(*PolicyViolationInformation_Violation::builder().buildPartial()));
  EXPECT_FALSE(ContainerUnlockRequest::builder().setUnlockKey("").build()->isEqual(
      *ContainerUnlockRequest::defaultInstance()));

  const uint64_t emptyUnknown = ovpb::UnknownFieldSet::empty()->hash();
  // A set field is added to the start value 217 and the sum multiplied by 31, so type 5 gives 222
  // * 31 = 6882 before the hash of the unknown fields is added. An unset field or list takes no
  // such step, which leaves 217 in the two checks below.
  EXPECT_EQ(violation(5)->hash(), (217u + 5u) * 31u + emptyUnknown);
  EXPECT_EQ(ContainerLockRequest::defaultInstance()->hash(), 217u + emptyUnknown);
  EXPECT_EQ(PolicyViolationInformation::defaultInstance()->hash(), 217u + emptyUnknown);
}

TEST(ServerRequests, RequiredFields) {
  // Completeness is checked through lists as well: one violation without a type, or one
  // configuration without a priority, makes its holder incomplete, whereas an empty list is fine.
  const std::vector<ovtest::RequiredFieldCase> cases = {
      {"enrolment without address", [] { return MdmEnrollment::builder().buildPartial(); }, false},
      {"server request without action",
       [] { return InternalServerRequest::builder().buildPartial(); }, false},
      {"violation without type",
       [] { return PolicyViolationInformation_Violation::builder().buildPartial(); }, false},
      {"list holding a violation without type",
       [] {
         return PolicyViolationInformation::builder()
             .addViolations(PolicyViolationInformation_Violation::builder().buildPartial())
             .buildPartial();
       },
       false},
      {"empty violation list", [] { return PolicyViolationInformation::builder().buildPartial(); },
       true},
      {"configuration without priority",
       [] {
         return ConfigurationRequest::builder()
             .addConfigurations(Configuration::builder()
                                    .setIdentifier("i")
                                    .setUuid("u")
                                    .setName("n")
                                    .buildPartial())
             .buildPartial();
       },
       false},
      {"unlock without key", [] { return ContainerUnlockRequest::builder().buildPartial(); }, true},
      {"lock", [] { return ContainerLockRequest::builder().buildPartial(); }, true},
      {"wipe", [] { return ContainerWipeRequest::builder().buildPartial(); }, true},
  };
  ovtest::runRequiredFieldCases(cases);
}

TEST(ServerRequests, RefusedViolationTypeStaysWithTheViolation) {
  struct Case {
    const char* input;
    uint64_t kept;
    const char* writtenBack;
  };
  // The second input is -1 as a ten-byte varint. It must be kept with all 64 bits, since cutting
  // it to 32 would change the bytes written back.
  const Case cases[] = {
      {"08 07", 7, "08 07"},
      {"08 FF FF FF FF FF FF FF FF FF 01", UINT64_MAX, "08 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    auto refused = PolicyViolationInformation_Violation::builder()
                       .mergeFromData(fromHex(c.input))
                       .buildPartial();
    EXPECT_FALSE(refused->hasType()) << c.input;
    EXPECT_EQ(unknownVarints(*refused, 1), std::vector<uint64_t>{c.kept}) << c.input;
    EXPECT_EQ(toHex(refused->data()), c.writtenBack) << c.input;
  }

  // The list holding it cannot be built, and an envelope carrying it does not decode.
  const auto list = fromHex("0A 02 08 07");
  EXPECT_EQ(failureKind([&] { PolicyViolationInformation::parseFromData(list); }),
            "UninitializedMessage");
  // C2 06 is the tag of extension 104, as 104 * 8 + 2 = 834. The 04 after it is the payload length
  // and must match the four bytes of the list appended next.
  ovpb::Bytes envelope = fromHex("0A 04 08 01 12 00 10 00 C2 06 04");
  envelope.insert(envelope.end(), list.begin(), list.end());
  EXPECT_EQ(failureKind(
                [&] { CommandRequest::parseFromData(envelope, CommandRoot::extensionRegistry()); }),
            "UninitializedMessage");
  auto partialList = PolicyViolationInformation::builder().mergeFromData(list).buildPartial();
  // The refused 7 is kept inside its own violation, not in the list message, so it is written back
  // at the same depth.
  EXPECT_EQ(toHex(partialList->data()), "0A 02 08 07");
}

TEST(ServerRequests, ParsingKeepsLastTextAndEveryUnknownField) {
  // The field occurs twice in the input, and for a single-valued field the later text replaces the
  // earlier one.
  auto action = InternalServerRequest::parseFromData(fromHex("0A 01 61 0A 01 62"));
  EXPECT_EQ(action->action(), "b");

  // Three fields the wipe request does not know: a varint, a byte string and a fixed 32-bit value,
  // taking 2 + 3 + 5 = 10 bytes. They are printed by number, and the byte string as hex.
  const char* anything = "08 01 12 01 61 1D 01 00 00 00";
  auto wipe = ContainerWipeRequest::parseFromData(fromHex(anything));
  EXPECT_TRUE(wipe->isInitialized());
  EXPECT_EQ(toHex(wipe->data()), anything);
  EXPECT_EQ(wipe->serializedSize(), 10u);
  EXPECT_EQ(wipe->description(), "1: 1\n2: <61>\n3: 1\n");
  // Unknown fields count in equality, so this message differs from the default although the type
  // has no unknown-free difference to show.
  EXPECT_FALSE(wipe->isEqual(*ContainerWipeRequest::defaultInstance()));
  // Merging brings the unknown fields along; merging the default instance brings nothing.
  auto merged = ContainerWipeRequest::builder()
                    .mergeFrom(*ContainerWipeRequest::defaultInstance())
                    .mergeFrom(*wipe)
                    .build();
  EXPECT_TRUE(merged->isEqual(*wipe));
  // Equal content is not enough: messages of different types are unequal even with the same bytes.
  EXPECT_FALSE(merged->isEqual(*ContainerLockRequest::parseFromData(fromHex(anything))));
}

TEST(ServerRequests, PayloadsInsideTheEnvelope) {
  // An empty lock request as extension 205 is typed and equal to the default instance.
  auto lock = CommandRequest::parseFromData(fromHex("0A 04 08 01 12 00 10 00 EA 0C 00"),
                                            CommandRoot::extensionRegistry());
  // Presence has to be asserted first. Reading an absent extension gives the default instance, so
  // the equality check below would pass even if the lock had not been recognised.
  ASSERT_TRUE(lock->hasExtension(ContainerLockRequest::request()));
  EXPECT_TRUE(lock->getExtension(ContainerLockRequest::request())
                  ->isEqual(*ContainerLockRequest::defaultInstance()));

  // A configuration's own typed extension is recognised only through the command registry.
  auto agent = MacOSAgentConfiguration::builder().setSyncInterval(30).build();
  auto configuration = Configuration::builder()
                           .setIdentifier("i")
                           .setUuid("u")
                           .setName("n")
                           .setPriority(1)
                           .setExtension(MacOSAgentConfiguration::configuration(), agent)
                           .build();
  auto request =
      idleRequest()
          .setExtension(ConfigurationRequest::request(),
                        ConfigurationRequest::builder().addConfigurations(configuration).build())
          .build();

  // The registry is passed down while nested messages are parsed, which is how the agent extension
  // inside the configuration becomes typed too.
  auto typed = CommandRequest::parseFromData(request->data(), CommandRoot::extensionRegistry());
  auto carried = typed->getExtension(ConfigurationRequest::request())->configurationsAtIndex(0);
  ASSERT_TRUE(carried->hasExtension(MacOSAgentConfiguration::configuration()));
  EXPECT_EQ(carried->getExtension(MacOSAgentConfiguration::configuration())->syncInterval(), 30);
  EXPECT_TRUE(typed->isEqual(*request));

  auto bare = ConfigurationRequest::parseFromData(
      ConfigurationRequest::builder().addConfigurations(configuration).build()->data());
  auto opaque = bare->configurationsAtIndex(0);
  EXPECT_FALSE(opaque->hasExtension(MacOSAgentConfiguration::configuration()));
  // Parsed without a registry, extension 126 stays a raw record. Its bytes equal the agent's own
  // encoding, so nothing is lost.
  EXPECT_EQ(unknownRecords(*opaque, 126), std::vector<ovpb::Bytes>{agent->data()});
}

}  // namespace
