#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSecretString.h"

// One HTTP request as a transport sends it. Header names compare without regard to case.
struct OVURLRequest {
  static constexpr double kDefaultTimeoutInterval = 60;
  // Longer limits are cut to this, so that no value overflows a count of milliseconds.
  static constexpr double kLongestTimeoutInterval = 24 * 60 * 60;

  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the body when present; a POST without one sends an empty body.
  std::optional<std::vector<uint8_t>> body;
  // Seconds an exchange may wait for the connection, and then for each next byte: a live
  // exchange may take longer in all, an idle one fails once this has passed without a byte.
  double timeoutInterval = kDefaultTimeoutInterval;

  // Adds `value` to the header `name`: a header already present gets it appended after a comma,
  // as HTTP folds repeated headers.
  void addValue(const std::string& value, const std::string& name);
  // The value of the header `name`, or nothing.
  std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const;

  // timeoutInterval as a duration: zero, negative or not a number means the default.
  std::chrono::milliseconds effectiveTimeout() const;
  // The name of the first header whose name or value holds CR, LF or NUL (which would end the
  // header early or start another), or whose name is empty or holds a colon; nothing when every
  // header may be sent as it is.
  std::optional<std::string> unsendableHeader() const;
};

// The answer's status line and headers, from the last response of a redirect chain.
struct OVHTTPURLResponse {
  std::string url;  // where the answer came from, after redirects
  long statusCode = 0;
  // Values without the blanks that surround them on the wire.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the header `name` (the last one when the server sent several), or nothing.
  std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const;
  // The "Content-Type" header as the server sent it without surrounding blanks, or "" without
  // one.
  std::string contentType() const;

  // A fixed English text for an HTTP status code: the reason phrase in lower case for the codes
  // HTTP defines, else a text for its class ("client error", "server error").
  static std::string localizedStringForStatusCode(long statusCode);
};

// What one exchange produced. `response` is present once a status line arrived; `error` is
// present when the transport failed, also after a response began. A result without an error
// always has a response.
struct OVHTTPTaskResult {
  std::vector<uint8_t> data;
  std::optional<OVHTTPURLResponse> response;
  std::optional<OVError> error;
};

// The crypto library's certificate and key objects, named here only to be carried.
struct x509_st;
struct evp_pkey_st;

// The certificate and private key a transport presents when a server asks for one. The
// certificate always comes as PEM (it also tells identities apart). The key comes as PEM, or,
// from a caller that holds the pair decoded already, as the crypto library's objects: the
// transport then presents those as they are, since decoding a private key again is the costliest
// step of an exchange.
struct OVTLSClientIdentity {
  std::string certificatePEM;
  OVSecretString privateKeyPEM;
  // Both set, or neither; when set, `privateKeyPEM` may be empty.
  std::shared_ptr<x509_st> certificate = nullptr;
  std::shared_ptr<evp_pkey_st> privateKey = nullptr;

  bool isDecoded() const { return certificate && privateKey; }
};

// True when `a` and `b` are the same header name.
bool ovu_sameHeaderName(const std::string& a, const std::string& b);

// `text` without the spaces and tabs at either end.
std::string ovu_trimHeaderBlanks(const std::string& text);
