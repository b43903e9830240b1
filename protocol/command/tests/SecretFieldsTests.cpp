/*
 * Compares the redacted text of messages that hold tokens, keys or a nonce with the exact text
 * expected, so that both a leaked secret and an ordinary field masked by mistake fail. One case
 * carries the secret in an extension of a result message, which shows that masking reaches nested
 * payloads.
 */
#include <gtest/gtest.h>

#include "protocol/command/tests/CommandTestSupport.h"

namespace {

using namespace commandtest;

// The protocol log prints the redacted form, so no secret of a command may reach it.
TEST(SecretFields, RedactedFormMasksSecretsAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    MessagePtr message;
    // The full expected text, field names included: a masked field keeps its line and loses just
    // its value.
    const char* redacted;
  };
  const Case cases[] = {
      {"push token",
       ApnsUpdateResult::builder()
           .setApnsDeviceToken("tok-1")
           .setClientAppBundleId("com.x")
           .build(),
       "apnsDeviceToken: <redacted>\nclientAppBundleId: com.x\n"},
      {"push token inside its result",
       successResult(command(17, "U"))
           .setExtension(ApnsUpdateResult::result(), ApnsUpdateResult::builder()
                                                         .setApnsDeviceToken("tok-1")
                                                         .setClientAppBundleId("com.x")
                                                         .build())
           .build(),
       "command {\n  type: 17\n  commandUuid: U\n}\nclientDeviceIdentifier: SN1\nstatus: 1\n"
       "platformType: 5\napnsDeviceToken: <redacted>\nclientAppBundleId: com.x\n"},
      {"container unlock key", ContainerUnlockRequest::builder().setUnlockKey("k-1").build(),
       "unlockKey: <redacted>\n"},
      {"attestation nonce and key",
       SafetyNetAttestationCommandRequest::builder().setNonce({0x5A}).setApiKey("ak-1").build(),
       "nonce: <redacted>\napiKey: <redacted>\n"},
      {"container encryption key",
       SecurityStatusResult::builder()
           .setSecurityInformation(SecurityInformation::builder().build())
           .setLinkfoldEncryptionKey("ek-1")
           .build(),
       "securityInformation {\n}\nlinkfoldEncryptionKey: <redacted>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message->redactedDescription(), c.redacted) << c.name;
    // The plain description must still differ, or masking would have spread to it. This means each
    // row needs at least one set secret: a message without one would print the same in both forms.
    EXPECT_NE(c.message->description(), c.redacted) << c.name;
  }
}

}  // namespace
