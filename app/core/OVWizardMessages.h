#pragma once

#include <string>

#include "foundation/base/OVError.h"

// The words the registration wizard puts on its pages for what the enrolment manager reports.

// Shown with the server field when the manager asks for the server: it found none for the user
// name by itself (no answer, or an answer that named no server).
inline constexpr const char* kOVServerNotFoundText =
    "Tidewell could not find your organisation's server by itself: enter its address.";

// Shown on the first page after the person declined the terms of service: the wizard started
// over, and why.
inline constexpr const char* kOVTermsDeclinedText =
    "You declined the terms of service, so this computer was not enrolled. To enrol it, start "
    "again and agree to them.";

// The page's text for `error`. The wizard's own words where it has them (refused credentials, a
// failure of the server, the terms of service); for a connection that failed, what the person
// can check, then the transport's own reason on a line of its own; otherwise the error's
// description, "Unknown Error" without one.
std::string ovu_wizardErrorText(const OVError& error);
