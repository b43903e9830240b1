/*
 * Checks the bytes, required fields and list behaviour of the application payloads, alone and
 * inside the command envelope. Small helpers build complete entries, and tables of golden hex and
 * of partly filled messages go to the shared runners. The remaining tests parse hand-written bytes
 * to show that list elements keep their order and that records of the wrong wire type are kept as
 * unknown. They also show that an incomplete element makes the list, and an envelope that decodes
 * it, fail. The registry decides whether an envelope looks into its payload at all.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/command/tests/CommandTestSupport.h"

namespace {

using namespace commandtest;

// Builds a complete inventory entry. appType goes into the nested identifier and installedAppType
// into the entry itself, so the two numbers may differ, as in the (2, 3) entry below.
std::shared_ptr<const ApplicationInformation> installed(int32_t appType, std::string bundleId,
                                                        std::string version, std::string name,
                                                        int32_t installedAppType) {
  return ApplicationInformation::builder()
      .setIdentifier(App_AppIdentifier::builder()
                         .setAppType(appType)
                         .setBundleId(std::move(bundleId))
                         .setVersionId(std::move(version))
                         .build())
      .setName(std::move(name))
      .setInstalledAppType(installedAppType)
      .build();
}

// Encodes to nine bytes for a one-letter bundle identifier: seven for the identifier record and
// two for the status, 10 09. That is the 09 seen as a length in the golden strings.
std::shared_ptr<const AppStatusItem> failedInstall(std::string bundleId) {
  return AppStatusItem::builder()
      .setIdentifier(appIdentifier(2, std::move(bundleId)))
      .setStatus(9)
      .build();
}

// The results this client reports, as the check-in engine builds them.
TEST(AppResults, GoldenBytesOfTheClientsResults) {
  // In the first inventory entry the identifier takes 8 bytes, 0A 08 in front of it 2, the name 3
  // and the installed type 2, which gives the length 0F. Zeros that were set are written, as 08 00
  // and 48 00 show. In the envelope case D2 06 is the key of extension 106: 106 * 8 + 2 = 850,
  // split into 0x52 with the continuation bit and 6.
  const std::vector<ovtest::GoldenCase> cases = {
      {"push token",
       ApnsUpdateResult::builder().setApnsDeviceToken("tok").setClientAppBundleId("com.x").build(),
       "0A 03 74 6F 6B 12 05 63 6F 6D 2E 78"},
      // Runner entries first (installed type 0), then the packages the client installed (3).
      {"inventory",
       ApplicationInventoryResult::builder()
           .addInstalledApps(installed(0, "r", "1", "R", 0))
           .addInstalledApps(installed(2, "p", "2", "P", 3))
           .build(),
       "0A 0F 0A 08 08 00 12 01 72 1A 01 31 12 01 52 48 00 "
       "0A 0F 0A 08 08 02 12 01 70 1A 01 32 12 01 50 48 03"},
      {"failed installations",
       AppStatusResult::builder().addAppStatusItems(failedInstall("p")).build(),
       "0A 09 0A 05 08 02 12 01 70 10 09"},
      {"push token result in its envelope",
       successResult(command(17, "U"))
           .setForceReportCommands(true)
           .setExtension(ApnsUpdateResult::result(), ApnsUpdateResult::builder()
                                                         .setApnsDeviceToken("t")
                                                         .setClientAppBundleId("b")
                                                         .build())
           .build(),
       "0A 05 08 11 12 01 55 12 03 53 4E 31 18 01 20 05 28 01 D2 06 06 0A 01 74 12 01 62"},
  };
  // The envelope case needs the registry: without it, parsing leaves field 106 as an unknown
  // record instead of a typed payload.
  ovtest::runGoldenCases(cases, CommandRoot::extensionRegistry());
}

TEST(AppResults, RequiredFields) {
  // Each message comes from buildPartial(), because build() would throw on the incomplete ones
  // before they could be examined. The last member tells whether the message counts as complete. A
  // list may be empty, but one incomplete element makes the message around it incomplete.
  const std::vector<ovtest::RequiredFieldCase> cases = {
      {"token without bundle identifier",
       [] { return ApnsUpdateResult::builder().setApnsDeviceToken("t").buildPartial(); }, false},
      {"bundle identifier without token",
       [] { return ApnsUpdateResult::builder().setClientAppBundleId("b").buildPartial(); }, false},
      {"empty inventory", [] { return ApplicationInventoryResult::builder().buildPartial(); },
       true},
      {"inventory entry without name",
       [] {
         // The gap sits one level down: the inventory itself has no required field missing, only
         // its entry does.
         return ApplicationInventoryResult::builder()
             .addInstalledApps(ApplicationInformation::builder()
                                   .setIdentifier(appIdentifier(0, "r"))
                                   .buildPartial())
             .buildPartial();
       },
       false},
      {"status item without status",
       [] {
         return AppStatusResult::builder()
             .addAppStatusItems(
                 AppStatusItem::builder().setIdentifier(appIdentifier(2, "p")).buildPartial())
             .buildPartial();
       },
       false},
  };
  ovtest::runRequiredFieldCases(cases);
  // The strict build() turns the same gap into an exception, and failureKind() hands back its kind
  // as text.
  EXPECT_EQ(failureKind([] { ApnsUpdateResult::builder().setApnsDeviceToken("t").build(); }),
            "UninitializedMessage");
}

TEST(AppLists, ElementsKeepTheirOrderOnTheWire) {
  auto a = appIdentifier(2, "a");
  auto b = appIdentifier(2, "b");
  // These messages share a shape, one repeated message in field 1, so every element starts with
  // the key 0A. Setting the list as a whole keeps the given order too: {b, a} puts 62 before 61.
  const std::vector<ovtest::GoldenCase> cases = {
      {"uninstall A then B",
       UninstallAppRequest::builder().addAppIdentifiers(a).addAppIdentifiers(b).build(),
       "0A 05 08 02 12 01 61 0A 05 08 02 12 01 62"},
      {"status request", AppStatusRequest::builder().addAppIdentifiers(b).build(),
       "0A 05 08 02 12 01 62"},
      {"empty quarantine", QuarantineRequest::builder().build(), ""},
      {"unquarantine",
       UnquarantineRequest::builder().setReinstateAppIdentifiersArray({b, a}).build(),
       "0A 05 08 02 12 01 62 0A 05 08 02 12 01 61"},
      {"resend", AppResendResult::builder().addAppIdentifiers(a).build(), "0A 05 08 02 12 01 61"},
      {"quarantine result",
       QuarantineResult::builder().addQuarantineAppStatuses(failedInstall("a")).build(),
       "0A 09 0A 05 08 02 12 01 61 10 09"},
      {"unquarantine result",
       UnquarantineResult::builder().addUnquarantineAppStatuses(failedInstall("b")).build(),
       "0A 09 0A 05 08 02 12 01 62 10 09"},
  };
  ovtest::runGoldenCases(cases);

  // Relies on the uninstall case staying first in the table, since its golden bytes are reused
  // here as input.
  auto uninstall = UninstallAppRequest::parseFromData(cases[0].encoding.bytes);
  ASSERT_EQ(uninstall->appIdentifiers().size(), 2u);
  EXPECT_EQ(uninstall->appIdentifiersAtIndex(0)->bundleId(), "a");
  EXPECT_EQ(uninstall->appIdentifiersAtIndex(1)->bundleId(), "b");

  // Order matters for equality.
  auto ab = UnquarantineRequest::builder()
                .addReinstateAppIdentifiers(a)
                .addReinstateAppIdentifiers(b)
                .build();
  auto ba = UnquarantineRequest::builder()
                .addReinstateAppIdentifiers(b)
                .addReinstateAppIdentifiers(a)
                .build();
  // The same two identifiers in another order make another message, so the lists must not be
  // compared as sets.
  EXPECT_FALSE(ab->isEqual(*ba));

  // An empty payload still costs its key and a zero length in the envelope.
  auto carried =
      idleRequest()
          .setExtension(QuarantineRequest::request(), QuarantineRequest::builder().build())
          .build();
  // The quarantine request is extension 203, whose key is 203 * 8 + 2 = 1626, written DA 0C. With
  // the length 00 it takes three bytes. Dropping them as empty would lose the fact that the
  // payload was set.
  EXPECT_EQ(toHex(carried->data()), "0A 04 08 01 12 00 10 00 DA 0C 00");
}

TEST(AppLists, ParsingAppendsRecordsAndKeepsMismatchedOnesUnknown) {
  // Field 1 twice: two elements, nothing merged.
  auto resend =
      AppResendResult::parseFromData(fromHex("0A 05 08 02 12 01 61 0A 05 08 01 12 01 61"));
  // Contrast this with a single message field, where a second record is merged into the first.
  // Here both records carry the bundle identifier "a" and still stay apart.
  ASSERT_EQ(resend->appIdentifiers().size(), 2u);
  EXPECT_EQ(resend->appIdentifiersAtIndex(0)->appType(), 2);
  EXPECT_EQ(resend->appIdentifiersAtIndex(1)->appType(), 1);

  // A varint under field 1 is no element: it is kept and written after the elements.
  auto mismatched = UninstallAppRequest::parseFromData(fromHex("08 07 0A 05 08 02 12 01 61"));
  // The key 08 is field 1 with wire type 0, while an element needs wire type 2. The record came
  // first in the input but is written last, so this message does not give back its input byte for
  // byte.
  EXPECT_EQ(mismatched->appIdentifiers().size(), 1u);
  EXPECT_EQ(unknownVarints(*mismatched, 1), std::vector<uint64_t>{7});
  EXPECT_EQ(toHex(mismatched->data()), "0A 05 08 02 12 01 61 08 07");
  EXPECT_EQ(mismatched->description(), "appIdentifiers {\n  appType: 2\n  bundleId: a\n}\n1: 7\n");

  // An element that fails its check fails the list message, but only when it is built.
  auto withoutStatus =
      QuarantineResult::builder()
          .addQuarantineAppStatuses(
              AppStatusItem::builder().setIdentifier(appIdentifier(2, "a")).buildPartial())
          .buildPartial();
  // buildPartial() at both levels lets the incomplete item through, and its bytes can then be fed
  // to the strict parser.
  EXPECT_FALSE(withoutStatus->isInitialized());
  EXPECT_EQ(failureKind([&] { QuarantineResult::parseFromData(withoutStatus->data()); }),
            "UninitializedMessage");
  // The envelope's own fields are complete, so the failure can come only from the payload, which
  // is decoded and checked because the registry knows its extension.
  auto envelope = successResult(command(3, "u"))
                      .setExtension(QuarantineResult::result(), withoutStatus)
                      .buildPartial();
  EXPECT_EQ(failureKind([&] {
              CommandResult::parseFromData(envelope->data(), CommandRoot::extensionRegistry());
            }),
            "UninitializedMessage");
  // Without the registry the payload is opaque and the envelope decodes.
  EXPECT_EQ(failureKind([&] { CommandResult::parseFromData(envelope->data()); }), "none");
}

// The hash starts at 7, is multiplied by 31 and has the unknown fields' hash added: 7 * 31 = 217.
// An empty list must add nothing, so a message type whose list changes this value shows up by its
// class name.
TEST(AppLists, MessagesWithoutElementsHashFromSeven) {
  const uint64_t emptyUnknown = ovpb::UnknownFieldSet::empty()->hash();
  const MessagePtr empties[] = {
      UninstallAppRequest::defaultInstance(), AppStatusRequest::defaultInstance(),
      QuarantineRequest::defaultInstance(),   UnquarantineRequest::defaultInstance(),
      AppResendResult::defaultInstance(),     QuarantineResult::defaultInstance(),
      UnquarantineResult::defaultInstance(),
  };
  for (const auto& empty : empties) {
    EXPECT_EQ(empty->hash(), 217u + emptyUnknown) << empty->messageClass().className;
    // With no elements there is nothing that could be incomplete, so these default instances pass
    // the required-field check.
    EXPECT_TRUE(empty->isInitialized()) << empty->messageClass().className;
  }
}

}  // namespace
