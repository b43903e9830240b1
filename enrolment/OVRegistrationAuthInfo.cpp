#include "enrolment/OVRegistrationAuthInfo.h"

namespace {

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

bool OVRegistrationAuthInfo::credentialsComplete(const std::optional<std::string>& secret,
                                                 const std::optional<std::string>& pin) const {
  switch (authMode_) {
    case kAuthModePin:
      return given(pin);
    case kAuthModePinAndPassword:
      return given(pin) && given(secret);
    default:
      return given(secret);
  }
}
