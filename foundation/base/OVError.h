#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "foundation/base/OVErrorCodes.h"

// The error record every fallible operation fills: it returns false or an empty value and,
// when the caller passed a slot, describes the failure there.
struct OVError {
  std::string domain;
  long code = 0;
  std::string description;
  std::shared_ptr<OVError> underlying;
  // Values that the code handling the error needs besides its description (the terms of service
  // an enrolment must show first, say). Never part of the printed form: they may carry tokens.
  std::map<std::string, std::string> userInfo = {};
};

// Fills *error when the caller supplied one; a null slot means the caller does not care.
void ovu_setError(OVError* error, std::string domain, long code, std::string description,
                  std::shared_ptr<OVError> underlying = nullptr);

// Fills *error with errnum and its system text, prefixed by what was being done.
void ovu_setPOSIXError(OVError* error, int errnum, const std::string& what);

// The one-line form used in log messages:
// Error Domain=<domain> Code=<code> "<description>" UnderlyingError={...}
std::string ovu_errorText(const OVError& error);
std::ostream& operator<<(std::ostream& out, const OVError& error);
