/*
 * Checks the wire form of the attestation and threat-defence messages in both directions. The
 * first test builds messages and compares their completeness and bytes with golden encodings; the
 * second passes raw bytes to runWireCases, which parses them leniently, then expects the strict
 * parse to agree or to throw. Together they pin one rule: a status outside its set stays with the
 * message as an unknown field, so a required status received that way counts as missing.
 */
#include <gtest/gtest.h>

#include "protocol/reports/tests/WireCases.h"

namespace reports_test {
namespace {

TEST(AttestationThreatDefenseInformationTest, EncodesTheRecords) {
  using Response = SafetyNetAttestationInformation_SafetyNetAttestationResponse;
  using Zimperium = MobileThreatDefenseInformation_ZimperiumInfo;
  struct Case {
    std::string name;
    std::shared_ptr<const ovpb::Message> message;
    bool complete;
    // Exact bytes, tags included: 0A 02 08 03 is field 1 with length 2, holding field 1 as varint
    // 3. A string set to empty is still written, as 12 00.
    Bytes golden;
  };
  // Rows lacking a required field, directly or in a nested message, are made with buildPartial.
  // The description check below picks its row by index, so add new rows at the end.
  const std::vector<Case> cases = {
      {"attestation without response",
       SafetyNetAttestationInformation::builder().buildPartial(),
       false,
       {}},
      {"attestation with status 3",
       SafetyNetAttestationInformation::builder()
           .setResponse(Response::builder().setStatus(3).build())
           .build(),
       true,
       {0x0A, 0x02, 0x08, 0x03}},
      {"response with empty exception message",
       Response::builder().setStatus(1).setExceptionMessage("").setResponse("r").build(),
       true,
       {0x08, 0x01, 0x12, 0x00, 0x1A, 0x01, 'r'}},
      {"empty threat defence", MobileThreatDefenseInformation::builder().build(), true, {}},
      {"zimperium without activation status",
       MobileThreatDefenseInformation::builder()
           .setZimperiumInfo(Zimperium::builder().setAntiPhishingStatus(2).buildPartial())
           .buildPartial(),
       false,
       {0x0A, 0x02, 0x10, 0x02}},
      {"zimperium 11 and 4",
       Zimperium::builder().setActivationStatus(11).setAntiPhishingStatus(4).build(),
       true,
       {0x08, 0x0B, 0x10, 0x04}},
      {"zimperium without anti-phishing status",
       Zimperium::builder().setActivationStatus(1).build(),
       true,
       {0x08, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message->isInitialized(), c.complete);
    EXPECT_EQ(c.message->data(), c.golden);
  }
  auto attestation = SafetyNetAttestationInformation::builder().buildPartial();
  EXPECT_FALSE(attestation->hasResponse());
  // An unset response still reads as a message with default status 1, so only hasResponse tells
  // absence from a real 1.
  EXPECT_EQ(attestation->response()->status(), 1);
  auto zimperium = Zimperium::builder().setActivationStatus(1).build();
  EXPECT_FALSE(zimperium->hasAntiPhishingStatus());
  EXPECT_EQ(zimperium->antiPhishingStatus(), 1);
  EXPECT_EQ(cases[1].message->description(), "response {\n  status: 3\n}\n");
}

TEST(AttestationThreatDefenseInformationTest, ParsesStatusesOutsideTheirSets) {
  using Response = SafetyNetAttestationInformation_SafetyNetAttestationResponse;
  using Zimperium = MobileThreatDefenseInformation_ZimperiumInfo;
  // Unknown fields are written after known ones: A0 06 is tag 800, field 100 as a varint, and
  // moves from first to last. In the wrapping rows the unknown status stays inside the nested
  // message, so the bytes keep their order while the wrapper becomes incomplete too.
  runWireCases({
      {"attestation status 6",
       parserOf<Response>(),
       {0x08, 0x06, 0x1A, 0x01, 'r'},
       false,
       {0x1A, 0x01, 'r', 0x08, 0x06},
       [](const ovpb::Message& m) {
         EXPECT_FALSE(as<Response>(m).hasStatus());
         EXPECT_EQ(as<Response>(m).status(), 1);
         EXPECT_EQ(as<Response>(m).response(), "r");
       }},
      {"attestation status 0", parserOf<Response>(), {0x08, 0x00}, false, {0x08, 0x00}},
      {"attestation status -1",
       parserOf<Response>(),
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       false,
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       [](const ovpb::Message& m) {
         // Nine FF bytes and 01 carry 64 set bits; the unknown field must keep them all, not just
         // the low 32, to write the same ten bytes back.
         EXPECT_EQ(unknownVarints(m, 1), std::vector<uint64_t>{UINT64_MAX});
       }},
      {"attestation wrapping status 6",
       parserOf<SafetyNetAttestationInformation>(),
       {0x0A, 0x02, 0x08, 0x06},
       false,
       {0x0A, 0x02, 0x08, 0x06}},
      {"activation 12",
       parserOf<Zimperium>(),
       {0x08, 0x0C, 0x10, 0x01},
       false,
       {0x10, 0x01, 0x08, 0x0C}},
      {"anti-phishing 5",
       parserOf<Zimperium>(),
       {0x08, 0x0B, 0x10, 0x05},
       true,
       {0x08, 0x0B, 0x10, 0x05},
       [](const ovpb::Message& m) {
         // This status is optional, so refusing 5 leaves the message complete and the strict parse
         // must succeed as well.
         EXPECT_FALSE(as<Zimperium>(m).hasAntiPhishingStatus());
         EXPECT_EQ(unknownVarints(m, 2), std::vector<uint64_t>{5});
       }},
      {"threat defence wrapping activation 12",
       parserOf<MobileThreatDefenseInformation>(),
       {0x0A, 0x02, 0x08, 0x0C},
       false,
       {0x0A, 0x02, 0x08, 0x0C}},
      {"field 100 in each wrapper",
       parserOf<MobileThreatDefenseInformation>(),
       {0xA0, 0x06, 0x01, 0x0A, 0x02, 0x08, 0x01},
       true,
       {0x0A, 0x02, 0x08, 0x01, 0xA0, 0x06, 0x01}},
      {"field 100 in the attestation",
       parserOf<SafetyNetAttestationInformation>(),
       {0xA0, 0x06, 0x01, 0x0A, 0x02, 0x08, 0x01},
       true,
       {0x0A, 0x02, 0x08, 0x01, 0xA0, 0x06, 0x01}},
  });
}

}  // namespace
}  // namespace reports_test
