/*
 * Checks that the entered secret and PIN suffice for the mode, with an empty string counting the
 * same as an absent one.
 */
#include "enrolment/OVRegistrationAuthInfo.h"

namespace {

bool filledIn(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

bool OVRegistrationAuthInfo::credentialsComplete(const std::optional<std::string>& secret,
                                                 const std::optional<std::string>& pin) const {
  switch (authMode_) {
    case kAuthModePin:
      return filledIn(pin);
    case kAuthModePinAndPassword:
      return filledIn(pin) && filledIn(secret);
    // Web logins also land here, since their token is the secret.
    default:
      return filledIn(secret);
  }
}
