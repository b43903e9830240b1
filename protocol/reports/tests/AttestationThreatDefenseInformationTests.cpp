/*
 * Checks the wire form, completeness and status ranges of the attestation and mobile threat
 * defence records. The first test builds messages and compares them with fixed bytes, then runs
 * the same messages through the required-field table. The second goes the other way, parsing bytes
 * with status values at or beyond the edges of the accepted ranges. A refused value is kept as an
 * unknown varint and written after the known fields, and it makes the message incomplete only
 * where the field is required.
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

TEST(AttestationThreatDefenseInformationTest, EncodesTheRecords) {
  using Response = SafetyNetAttestationInformation_SafetyNetAttestationResponse;
  using Zimperium = MobileThreatDefenseInformation_ZimperiumInfo;
  // The required response is missing, so build() would throw; buildPartial() lets the message into
  // the tables as an incomplete case.
  const auto withoutResponse = SafetyNetAttestationInformation::builder().buildPartial();
  const auto status3 = SafetyNetAttestationInformation::builder()
                           .setResponse(Response::builder().setStatus(3).build())
                           .build();
  // An exception message set to empty text counts as present and is written as 12 00, between the
  // status and the response text.
  const auto emptyException =
      Response::builder().setStatus(1).setExceptionMessage("").setResponse("r").build();
  const auto emptyThreatDefence = MobileThreatDefenseInformation::builder().build();
  // Both levels skip the check: the inner record lacks its required activation status, and the
  // outer one is incomplete because of it.
  const auto withoutActivation =
      MobileThreatDefenseInformation::builder()
          .setZimperiumInfo(Zimperium::builder().setAntiPhishingStatus(2).buildPartial())
          .buildPartial();
  // 11 and 4 are the highest values this file shows as accepted; the parsing test refuses 12 and
  // 5.
  const auto zimperium11And4 =
      Zimperium::builder().setActivationStatus(11).setAntiPhishingStatus(4).build();
  const auto withoutAntiPhishing = Zimperium::builder().setActivationStatus(1).build();
  ovtest::runGoldenCases(
      {
          {"attestation without response", withoutResponse, {}},
          {"attestation with status 3", status3, {0x0A, 0x02, 0x08, 0x03}},
          {"response with empty exception message",
           emptyException,
           {0x08, 0x01, 0x12, 0x00, 0x1A, 0x01, 'r'}},
          {"empty threat defence", emptyThreatDefence, {}},
          {"zimperium without activation status", withoutActivation, {0x0A, 0x02, 0x10, 0x02}},
          {"zimperium 11 and 4", zimperium11And4, {0x08, 0x0B, 0x10, 0x04}},
          {"zimperium without anti-phishing status", withoutAntiPhishing, {0x08, 0x01}},
      },
      ReportsRoot::extensionRegistry());
  // Encoded bytes do not reveal completeness. The attestation without a response and the empty
  // threat defence both write nothing, yet only the second is complete, because its nested record
  // is optional.
  ovtest::runRequiredFieldCases(
      {
          {"attestation without response", withoutResponse, false},
          {"attestation with status 3", status3, true},
          {"response with empty exception message", emptyException, true},
          {"empty threat defence", emptyThreatDefence, true},
          {"zimperium without activation status", withoutActivation, false},
          {"zimperium 11 and 4", zimperium11And4, true},
          {"zimperium without anti-phishing status", withoutAntiPhishing, true},
      },
      ReportsRoot::extensionRegistry());
  auto attestation = SafetyNetAttestationInformation::builder().buildPartial();
  EXPECT_FALSE(attestation->hasResponse());
  // Reads through two defaults: the absent response yields a default record, whose unset status
  // reads as 1.
  EXPECT_EQ(attestation->response()->status(), 1);
  auto zimperium = Zimperium::builder().setActivationStatus(1).build();
  EXPECT_FALSE(zimperium->hasAntiPhishingStatus());
  EXPECT_EQ(zimperium->antiPhishingStatus(), 1);
  EXPECT_EQ(status3->description(), "response {\n  status: 3\n}\n");
}

TEST(AttestationThreatDefenseInformationTest, ParsesStatusesOutsideTheirSets) {
  using Response = SafetyNetAttestationInformation_SafetyNetAttestationResponse;
  using Zimperium = MobileThreatDefenseInformation_ZimperiumInfo;
  // Each row gives the input, whether the message is complete and the bytes written back; some add
  // a closer look at the parsed fields. In the wrapper rows the refused value stays inside its
  // nested record, so the outer bytes do not change. The field 100 rows have the tag A0 06, from
  // 100 * 8 = 800, and that record moves behind field 1.
  ovtest::runWireCases(
      {
          {"attestation status 6",
           classOf<Response>(),
           {0x08, 0x06, 0x1A, 0x01, 'r'},
           false,
           {0x1A, 0x01, 'r', 0x08, 0x06},
           [](const ovpb::Message& m) {
             // A refused status leaves the field absent and reading as its default, while the
             // response text that follows is still parsed.
             EXPECT_FALSE(as<Response>(m).hasStatus());
             EXPECT_EQ(as<Response>(m).status(), 1);
             EXPECT_EQ(as<Response>(m).response(), "r");
           }},
          {"attestation status 0", classOf<Response>(), {0x08, 0x00}, false, {0x08, 0x00}},
          {"attestation status -1",
           classOf<Response>(),
           {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
           false,
           {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
           [](const ovpb::Message& m) {
             // A negative int32 is sign-extended to 64 bits on the wire, hence ten bytes. The
             // unknown field keeps the full 64-bit value, so all ten can be written back.
             EXPECT_EQ(unknownVarints(m, 1), std::vector<uint64_t>{UINT64_MAX});
           }},
          {"attestation wrapping status 6",
           classOf<SafetyNetAttestationInformation>(),
           {0x0A, 0x02, 0x08, 0x06},
           false,
           {0x0A, 0x02, 0x08, 0x06}},
          {"activation 12",
           classOf<Zimperium>(),
           {0x08, 0x0C, 0x10, 0x01},
           false,
           {0x10, 0x01, 0x08, 0x0C}},
          {"anti-phishing 5",
           classOf<Zimperium>(),
           {0x08, 0x0B, 0x10, 0x05},
           true,
           {0x08, 0x0B, 0x10, 0x05},
           [](const ovpb::Message& m) {
             // This status is optional, so refusing 5 leaves the message complete. Its bytes were
             // already last, so only the missing presence and the unknown entry reveal the
             // refusal.
             EXPECT_FALSE(as<Zimperium>(m).hasAntiPhishingStatus());
             EXPECT_EQ(unknownVarints(m, 2), std::vector<uint64_t>{5});
           }},
          {"threat defence wrapping activation 12",
           classOf<MobileThreatDefenseInformation>(),
           {0x0A, 0x02, 0x08, 0x0C},
           false,
           {0x0A, 0x02, 0x08, 0x0C}},
          {"field 100 in each wrapper",
           classOf<MobileThreatDefenseInformation>(),
           {0xA0, 0x06, 0x01, 0x0A, 0x02, 0x08, 0x01},
           true,
           {0x0A, 0x02, 0x08, 0x01, 0xA0, 0x06, 0x01}},
          {"field 100 in the attestation",
           classOf<SafetyNetAttestationInformation>(),
           {0xA0, 0x06, 0x01, 0x0A, 0x02, 0x08, 0x01},
           true,
           {0x0A, 0x02, 0x08, 0x01, 0xA0, 0x06, 0x01}},
      },
      ReportsRoot::extensionRegistry());
}

}  // namespace
}  // namespace reports_test
