#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One HTTP request as the session sends it. Header names compare without regard to case.
struct OVURLRequest {
  static constexpr double kDefaultTimeoutInterval = 60;

  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the body when present; a POST without one sends an empty body.
  std::optional<std::vector<uint8_t>> body;
  // Seconds the whole exchange may take, redirects included.
  double timeoutInterval = kDefaultTimeoutInterval;

  // Adds `value` to the header `name`: a header already present gets it appended after a comma,
  // as HTTP folds repeated headers.
  void addValue(const std::string& value, const std::string& name);
  // The value of the header `name`, or nothing.
  std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const;
};

// The answer's status line and headers, from the last response of a redirect chain.
struct OVHTTPURLResponse {
  std::string url;  // where the answer came from, after redirects
  long statusCode = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the header `name` (the last one when the server sent several), or nothing.
  std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const;
  // The "Content-Type" header as the server sent it, or "" without one.
  std::string contentType() const;

  // A fixed English text for an HTTP status code: the reason phrase in lower case for the codes
  // HTTP defines, else a text for its class ("client error", "server error").
  static std::string localizedStringForStatusCode(long statusCode);
};

// True when `a` and `b` are the same header name.
bool ovu_sameHeaderName(const std::string& a, const std::string& b);
