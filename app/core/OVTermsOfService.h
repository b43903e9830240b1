#pragma once

#include <optional>
#include <string>

#include "foundation/base/OVURLRequest.h"

// The terms-of-service exchange of the registration wizard: the terms token is posted as JSON
// to the terms URL, and the server answers with the terms as HTML or with an error message.
namespace OVTermsOfService {

// POST to `url`, "Content-Type: application/json", body {"nonce": token} (compact).
OVURLRequest request(const std::string& url, const std::string& token);

// What an answer to that request means for the wizard.
struct Answer {
  enum Kind {
    Terms,
    // The request failed in the transport.
    TransportError,
    // An empty answer with a status other than 200.
    StatusError,
    // The server's "errorMsg".
    ServerError,
    // Anything else without terms: an empty 200, no JSON, a JSON object without terms.
    NoTerms,
  };
  Kind kind = NoTerms;
  // The terms to show; absent when the answer holds none.
  std::optional<std::string> termsHTML;
  // Without terms, why, for the log: the transport error, the HTTP status, the server's
  // "errorMsg", or what was wrong with the JSON. Never holds the token.
  std::string failure;
  // The server's "errorMsg" as it sent it (a value that is not text as JSON).
  std::string serverMessage;
};

// Reads `result`: a transport error fails; an empty body fails unless the status is 200 (and
// then shows nothing either); any other body, whatever the status, must be a JSON object whose
// "results" object holds "termsOfService" as a string. A value of another type (null, a number,
// an array) counts as an error like a missing one.
Answer check(const OVHTTPTaskResult& result);

}  // namespace OVTermsOfService
