#include "app/core/OVWizardMessages.h"

#include "foundation/base/OVErrorCodes.h"

namespace {

// What the person can check when no exchange with the server came about, by the kind of
// failure: the transport's own words name the library's view of it, not what to do.
const char* connectionAdvice(long code) {
  switch (code) {
    case kOVTransportErrorInvalidRequest:
      return "The server address is not valid: check it.";
    case kOVTransportErrorCannotFindHost:
      return "The server's name is unknown: check its address.";
    case kOVTransportErrorCannotConnect:
      return "The server cannot be reached: check its address and your network.";
    case kOVTransportErrorTimedOut:
      return "The server did not answer in time: check its address and your network.";
    case kOVTransportErrorServerCertificate:
      return "The server is not trusted: its certificate could not be verified.";
    case kOVTransportErrorSecureConnectionFailed:
      return "No secure connection to the server came about: check its address.";
    case kOVTransportErrorConnectionLost:
    case kOVTransportErrorNoResponse:
      return "The connection to the server broke off: try again.";
    case kOVTransportErrorTooLarge:
      return "The server's answer was larger than Tidewell takes: check its address.";
    default:
      return "The exchange with the server failed: try again.";
  }
}

}  // namespace

std::string ovu_wizardErrorText(const OVError& error) {
  if (error.domain == kOVProtocolErrorDomain && error.code == kOVProtocolErrorTermsOfService) {
    // The terms sheet follows; the line stays blank rather than empty, so the page keeps its
    // layout.
    return " ";
  }
  if (error.domain == kOVProtocolErrorDomain && error.code == kOVProtocolErrorRefused) {
    return "Incorrect username or passcode";
  }
  if (error.domain == kOVHTTPErrorDomain) {
    return "The server failed to handle the request: " + error.description;
  }
  if (error.domain == kOVTransportErrorDomain) return connectionAdvice(error.code);
  return error.description.empty() ? "Unknown Error" : error.description;
}

bool ovu_failedBeforeAnyAnswer(const OVError& error) {
  return error.domain == kOVTransportErrorDomain && error.code != kOVTransportErrorCancelled;
}

bool ovu_addressIsTheLikelyFault(const OVError& error) {
  if (error.domain != kOVTransportErrorDomain) return false;
  switch (error.code) {
    case kOVTransportErrorInvalidRequest:
    case kOVTransportErrorCannotFindHost:
    case kOVTransportErrorCannotConnect:
    case kOVTransportErrorTimedOut:
    case kOVTransportErrorSecureConnectionFailed:
    case kOVTransportErrorServerCertificate:
      return true;
    default:
      return false;
  }
}
