/*
 * Builds a ready-made success answer of the capabilities type whose single extension names the
 * password mode, with partial signup and PIN reset by the user both set to false.
 */
#include "testsupport/EnrolmentAnswers.h"

#include "foundation/base/OVProtocolNumbers.h"

std::shared_ptr<const RegistrationResponse> EnrolmentAnswers::passwordScheme() {
  return RegistrationResponse::builder()
      .setType(kOVRegistrationTypeCapabilities)
      .setStatus(kOVResponseStatusSuccess)
      .setExtension(AuthenticationSchemeResponse::response(),
                    AuthenticationSchemeResponse::builder()
                        .setAuthenticationMode(kOVAuthenticationModePassword)
                        .setPartialSignup(false)
                        .setPinResetByUser(false)
                        .build())
      .build();
}
