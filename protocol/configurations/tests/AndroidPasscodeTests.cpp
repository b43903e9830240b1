/*
 * Checks the passcode message, whose fields 1 to 8 are required while the later switches are
 * optional and mostly default to YES. Input is assembled from kRequiredFields as hex text, and
 * completeBuilder() makes the same message through setters, so that parsed and built forms can be
 * compared. Most of the tests turn on the difference between a field that is set and one that
 * merely reads its default, as it shows in equality, printing and the written bytes.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/AndroidTestSupport.h"

namespace {

using android_test::envelopeWith;
using android_test::failureKind;
using android_test::fromHex;
using android_test::toHex;

// Fields 1 to 8, one per entry, so that a case can leave one out.
const std::vector<std::string> kRequiredFields = {"08 01", "10 00", "18 05", "20 0A",
                                                  "28 5A", "30 02", "38 06", "40 03"};

// Takes a zero-based index, so field 3 is left out with 2. An index at or past the end, such as 8,
// leaves nothing out and gives the complete message.
std::string requiredFieldsExcept(size_t skipped) {
  std::string text;
  for (size_t i = 0; i < kRequiredFields.size(); ++i) {
    if (i != skipped) text += kRequiredFields[i] + " ";
  }
  return text;
}

// Holds the same values as kRequiredFields, for example 90 days for 28 5A. A test compares the two
// for equality, so they have to be changed together.
PasscodeConfiguration_Builder completeBuilder() {
  auto builder = PasscodeConfiguration::builder();
  builder.setEnablePasscode(true)
      .setRequireAlphaNumeric(false)
      .setMaxFailedAttempts(5)
      .setMaxInactivityMinutes(10)
      .setMaxPinAgeDays(90)
      .setMinComplexChars(2)
      .setMinLength(6)
      .setPinHistoryDepth(3);
  return builder;
}

TEST(PasscodeConfiguration, RequiredFieldsParseAndTheSwitchesDefaultingToYesReadYes) {
  const auto input = fromHex(requiredFieldsExcept(kRequiredFields.size()));
  auto message = PasscodeConfiguration::parseFromData(input);
  EXPECT_TRUE(message->isEqual(*completeBuilder().build()));
  EXPECT_EQ(message->data(), input);
  // The parsed message and the default instance both leave the optional switches unset, so they
  // must give the same defaults. enableAnyLockMethod is the one that defaults to NO.
  for (auto* m : {message.get(), PasscodeConfiguration::defaultInstance().get()}) {
    EXPECT_TRUE(m->enableFingerprint());
    EXPECT_TRUE(m->enableSmartlock());
    EXPECT_TRUE(m->enableSimplePin());
    EXPECT_TRUE(m->enableLockScreenNotificationsForWorkManagedDevice());
    EXPECT_TRUE(m->enableUnredactedLockScreenNotificationsForWorkProfile());
    EXPECT_FALSE(m->enableAnyLockMethod());
    EXPECT_FALSE(m->hasEnableFingerprint() || m->hasEnableSmartlock() || m->hasEnableSimplePin() ||
                 m->hasEnableAnyLockMethod() ||
                 m->hasEnableLockScreenNotificationsForWorkManagedDevice() ||
                 m->hasEnableUnredactedLockScreenNotificationsForWorkProfile());
  }
}

TEST(PasscodeConfiguration, EachMissingRequiredFieldFailsTheMessageAndItsEnvelope) {
  const auto& registry = ConfigurationsRoot::extensionRegistry();
  for (size_t skipped = 0; skipped < kRequiredFields.size(); ++skipped) {
    SCOPED_TRACE("without field " + std::to_string(skipped + 1));
    const auto payload = fromHex(requiredFieldsExcept(skipped));
    EXPECT_EQ(failureKind([&] { PasscodeConfiguration::parseFromData(payload); }),
              "UninitializedMessage");
    // With the registry, field 106 is parsed as a passcode message and its gap fails the whole
    // envelope.
    const auto envelope = envelopeWith(106, payload);
    EXPECT_EQ(failureKind([&] { Configuration::parseFromData(envelope, registry); }),
              "UninitializedMessage");
    // Without the registry the envelope cannot tell what field 106 holds. It keeps the payload as
    // raw bytes, raises no failure and writes them back unchanged.
    auto untyped = Configuration::parseFromData(envelope);
    EXPECT_EQ(untyped->unknownFields()->fields().at(106).lengthDelimited.at(0), payload);
    EXPECT_EQ(untyped->data(), envelope);
  }
}

TEST(PasscodeConfiguration, WrittenFormsFollowPresenceNotValue) {
  struct Case {
    const char* name;
    std::shared_ptr<const PasscodeConfiguration> message;
    const char* bytes;
  };
  // A value equal to the default is still written once it has been set, as 48 01 shows, and a
  // cleared field writes nothing. The -1 is sign-extended to 64 bits and takes ten bytes.
  const Case cases[] = {
      {"only enableSmartlock NO",
       PasscodeConfiguration::builder().setEnableSmartlock(false).buildPartial(), "50 00"},
      {"maxFailedAttempts -1",
       PasscodeConfiguration::builder().setMaxFailedAttempts(-1).buildPartial(),
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"enableFingerprint set to its default YES",
       PasscodeConfiguration::builder().setEnableFingerprint(true).buildPartial(), "48 01"},
      {"enableFingerprint cleared",
       PasscodeConfiguration::builder()
           .setEnableFingerprint(false)
           .clearEnableFingerprint()
           .buildPartial(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(c.message->data()), c.bytes);
    EXPECT_EQ(c.message->serializedSize(), c.message->data().size());
    // These messages lack required fields, so they are read back through the unchecked merge;
    // parseFromData would throw.
    auto reread = PasscodeConfiguration::builder().mergeFromData(c.message->data()).buildPartial();
    EXPECT_TRUE(reread->isEqual(*c.message));
  }
  EXPECT_EQ(failureKind([] { PasscodeConfiguration::builder().setEnableSmartlock(false).build(); }),
            "UninitializedMessage");
  // Field 3 appears a second time behind the complete set, and the later -1 replaces the 5.
  EXPECT_EQ(PasscodeConfiguration::parseFromData(
                fromHex(requiredFieldsExcept(8) + "18 FF FF FF FF FF FF FF FF FF 01"))
                ->maxFailedAttempts(),
            -1);

  auto cleared =
      PasscodeConfiguration::builder().setEnableFingerprint(false).clearEnableFingerprint();
  EXPECT_FALSE(cleared.hasEnableFingerprint());
  EXPECT_TRUE(cleared.enableFingerprint());

  // Both read YES, but only one has the switch set, and equality and the printed text keep them
  // apart.
  auto explicitYes = completeBuilder().setEnableFingerprint(true).build();
  auto unset = completeBuilder().build();
  EXPECT_TRUE(explicitYes->enableFingerprint() && unset->enableFingerprint());
  EXPECT_FALSE(explicitYes->isEqual(*unset));
  EXPECT_NE(explicitYes->description(), unset->description());
}

TEST(PasscodeConfiguration, PrintsSetFieldsOnly) {
  auto message =
      PasscodeConfiguration::builder().setEnablePasscode(true).setMinLength(6).buildPartial();
  EXPECT_EQ(message->description(), "enablePasscode: 1\nminLength: 6\n");
  EXPECT_EQ(PasscodeConfiguration::defaultInstance()->description(), "");
}

TEST(PasscodeConfiguration, KnownNumberWithAnotherWireTypeIsKeptAfterTheKnownFields) {
  // Field 1 arrives length-delimited where a varint is expected, so enablePasscode stays unset.
  // Its three bytes are skipped as a whole, which lets the following 10 01 be read normally.
  auto message =
      PasscodeConfiguration::builder().mergeFromData(fromHex("0A 01 07 10 01")).buildPartial();
  EXPECT_FALSE(message->hasEnablePasscode());
  EXPECT_TRUE(message->requireAlphaNumeric());
  EXPECT_EQ(toHex(message->data()), "10 01 0A 01 07");
  EXPECT_EQ(failureKind([] { PasscodeConfiguration::parseFromData(fromHex("0A 01 07")); }),
            "UninitializedMessage");
}

// A bool is read from the low 32 bits of its varint, so 2^32 reads as NO.
TEST(PasscodeConfiguration, BoolIsReadFromTheLowThirtyTwoBits) {
  // The five bytes after tag 48 are 16 shifted left by 28 bits, which is 2^32. Its low half is
  // zero, so the switch is set but false and is written as 48 00. The 2 in field 10 is nonzero, so
  // it reads as YES and is written as 1.
  auto message = PasscodeConfiguration::builder()
                     .mergeFromData(fromHex("48 80 80 80 80 10 50 02"))
                     .buildPartial();
  EXPECT_TRUE(message->hasEnableFingerprint());
  EXPECT_FALSE(message->enableFingerprint());
  EXPECT_TRUE(message->enableSmartlock());
  EXPECT_EQ(toHex(message->data()), "48 00 50 01");
}

}  // namespace
