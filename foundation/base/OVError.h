#pragma once

#include <memory>
#include <ostream>
#include <string>

// The error record every fallible operation fills: it returns false or an empty value and,
// when the caller passed a slot, describes the failure there.
struct OVError {
  std::string domain;
  long code = 0;
  std::string description;
  std::shared_ptr<OVError> underlying;
};

inline constexpr const char* kOVHTTPErrorDomain = "com.orvane.http.error";
inline constexpr const char* kOVProtocolErrorDomain = "com.orvane.protocol.error";
inline constexpr const char* kOVCheckinErrorDomain = "com.orvane.checkin.error";
inline constexpr const char* kOVScriptErrorDomain = "com.orvane.script.error";
inline constexpr const char* kOVDeviceManagementErrorDomain = "com.orvane.mac.dm.error";
// Transport failures of HTTPS exchanges and downloads: the code is libcurl's CURLcode.
inline constexpr const char* kOVTransportErrorDomain = "com.orvane.transport.error";
// Failures of system calls: the code is the errno value.
inline constexpr const char* kOVPOSIXErrorDomain = "com.orvane.posix.error";
// Property lists that cannot be read or do not have the expected shape.
inline constexpr const char* kOVPropertyListErrorDomain = "com.orvane.plist.error";

inline constexpr long kOVPropertyListErrorUnreadable = 1;
inline constexpr long kOVPropertyListErrorWrongType = 2;
inline constexpr long kOVPropertyListErrorTooLarge = 3;

// Fills *error when the caller supplied one; a null slot means the caller does not care.
void ovu_setError(OVError* error, std::string domain, long code, std::string description,
                  std::shared_ptr<OVError> underlying = nullptr);

// Fills *error with errnum and its system text, prefixed by what was being done.
void ovu_setPOSIXError(OVError* error, int errnum, const std::string& what);

// The one-line form used in log messages:
// Error Domain=<domain> Code=<code> "<description>" UnderlyingError={...}
std::string ovu_errorText(const OVError& error);
std::ostream& operator<<(std::ostream& out, const OVError& error);
