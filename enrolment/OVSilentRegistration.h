#pragma once

#include <optional>
#include <string>

#include "foundation/base/OVClock.h"
#include "foundation/base/OVSettings.h"

// The user name a silent enrolment enrols under: the server's account for it.
inline constexpr const char* kOVSilentRegistrationUsername = "silent-enrolment@orvane.com";

// What a valid silent-enrolment file gives.
struct OVSilentRegistrationParams {
  // The https URL of the device-capabilities step.
  std::string clientRegistrationURL;
  // The silent-enrolment token.
  std::string token;
};

// Reads the managed-preferences file settings.silentRegistrationFile: a property list whose
// dictionary "com.orvane.deskhand.silent.registration" holds "TokenExpiresAt",
// "ClientRegistrationUrl" and "Token", each as a dictionary with its "value". The file counts
// only when settings.silentRegistrationFileOwner owns it and neither its group nor others may
// write it, since whoever writes it chooses where the device enrols. The token is valid up to
// and including the second of its expiry (a number of seconds since 1970, or text holding one).
// Nothing when the file is missing or unusable; each reason is logged, never the token.
std::optional<OVSilentRegistrationParams> ovu_readSilentRegistrationParams(
    const OVSettings& settings, const OVClock& clock);
