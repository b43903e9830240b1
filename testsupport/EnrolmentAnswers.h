#pragma once

#include <memory>

#include "protocol/registration/RegistrationRoot.h"

// Enrolment answers as a management server sends them, for tests that script the exchanges.
struct EnrolmentAnswers {
  // The enrolment-capabilities answer (type 3, status 1) naming a password scheme and nothing
  // else: no certificate-request profile and no device-capabilities URL.
  static std::shared_ptr<const RegistrationResponse> passwordScheme();
};
