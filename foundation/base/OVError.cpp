/*
 * Fills a caller's error record and renders one as a single line of text, nested causes included.
 */
#include "foundation/base/OVError.h"

#include <cstring>
#include <string_view>

void ovu_setError(OVError* error, std::string domain, long code, std::string description,
                  std::shared_ptr<OVError> underlying) {
  if (error == nullptr) return;
  error->domain = std::move(domain);
  error->code = code;
  error->description = std::move(description);
  // Without an underlying error passed in, this clears one left from an earlier failure.
  error->underlying = std::move(underlying);
}

void ovu_setPOSIXError(OVError* error, int errnum, const std::string& what) {
  // Tested here as well as in ovu_setError, so that no text is built when nobody wants it.
  if (error == nullptr) return;
  // Put together in one block: a launch sets one for each file it finds missing.
  const std::string_view reason = std::strerror(errnum);
  std::string description;
  description.reserve(what.size() + 2 + reason.size());
  description += what;
  description += ": ";
  description += reason;
  ovu_setError(error, kOVPOSIXErrorDomain, errnum, std::move(description));
}

std::string ovu_errorText(const OVError& error) {
  std::string text = "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) +
                     " \"" + error.description + "\"";
  // Recurses down the chain of causes until one has none, so a chain must never lead back to
  // itself.
  if (error.underlying) text += " UnderlyingError={" + ovu_errorText(*error.underlying) + "}";
  return text;
}

std::ostream& operator<<(std::ostream& out, const OVError& error) {
  return out << ovu_errorText(error);
}
