#include "testsupport/EnrolmentAnswers.h"

#include "foundation/base/OVProtocolNumbers.h"

std::shared_ptr<const RegistrationResponse> EnrolmentAnswers::passwordScheme() {
  return RegistrationResponse::builder()
      .setType(3)
      .setStatus(kOVResponseStatusSuccess)
      .setExtension(AuthenticationSchemeResponse::response(),
                    AuthenticationSchemeResponse::builder()
                        .setAuthenticationMode(1)
                        .setPartialSignup(false)
                        .setPinResetByUser(false)
                        .build())
      .build();
}
