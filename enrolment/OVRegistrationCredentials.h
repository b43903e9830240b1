#pragma once

#include <memory>
#include <optional>
#include <string>

#include "enrolment/OVRegistrationAuthInfo.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "protocol/registration/RegistrationRoot.h"

// What the enrolment manager holds that goes into the credentials of its requests.
struct OVCredentialInputs {
  std::optional<std::string> username;
  // The password, the web-login token or the silent-enrolment token.
  std::optional<std::string> authData;
  std::optional<std::string> pin;
  bool isSilentRegistration = false;
  std::optional<OVRegistrationAuthInfo> authInfo;
};

// The credentials of an enrolment request. In silent enrolment the user name goes as it is with
// the token as `zeroTouchNonce`; after a web login the user name goes as it is with the token as
// `hybridNonce` (each sent as empty text when there is none). Otherwise, with a native scheme
// or before any scheme is known, the user name, the password and the PIN go as credential cipher
// text, the last two only when given. Null without a user name, and null with *error filled when
// the cipher text cannot be made (the settings' key is unusable): a request never carries an
// empty cipher text in place of a credential.
std::shared_ptr<const RegistrationRequest_Credentials> ovu_buildCredentials(
    const OVCredentialInputs& inputs, const OVSettings& settings, OVError* error = nullptr);
