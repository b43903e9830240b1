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

// Shown with the server field when the remembered server took no enrolment (the connection broke
// off or the exchange failed before any answer): most often it is the check-in server of an
// earlier enrolment, which lets in only enrolled computers.
inline constexpr const char* kOVServerCannotEnrolText =
    "This server did not take the enrolment: enter the address of your organisation's enrolment "
    "server.";

// The page's text for `error`. The wizard's own words where it has them (refused credentials, a
// failure of the server, the terms of service); for a connection that failed, what the person
// can check, never the transport's own reason, which names the library's view of it and goes to
// the log; otherwise the error's description, "Unknown Error" without one.
std::string ovu_wizardErrorText(const OVError& error);

// Whether `error` came from the transport before any answer of the server: then the address the
// attempt went to may be the fault, unlike an HTTP error or a refusal, which came from the
// server. A cancelled exchange is no failure.
bool ovu_failedBeforeAnyAnswer(const OVError& error);

// Whether the address itself is the likely fault of a failure before any answer (it cannot be
// made into a request, the host is unknown or unreachable, or another server answered): the
// page then says what to check; any other such failure means the server took no enrolment.
bool ovu_addressIsTheLikelyFault(const OVError& error);
