/*
 * Builds and looks up HTTP headers, turns a request's time limit into a bounded duration, and
 * words status codes. Lookups on both requests and responses go through one case-blind name
 * comparison and scan the headers in order, so the position of a repeated name matters. Adding a
 * value does not check it; unsendableHeader does that as a separate step over the finished list.
 */
#include "foundation/base/OVURLRequest.h"

#include <algorithm>
#include <cctype>
#include <cmath>

// The four-iterator form of std::equal also compares lengths, so a name that is only a prefix of
// the other does not match. The casts matter because tolower is undefined for negative char
// values.
bool ovu_sameHeaderName(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Folds into the first match and keeps that entry's spelling: adding "b" to "Accept: a" under the
// name "accept" leaves "Accept: a,b".
void OVURLRequest::addValue(const std::string& value, const std::string& name) {
  for (auto& [headerName, headerValue] : headers) {
    if (ovu_sameHeaderName(headerName, name)) {
      headerValue += "," + value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::optional<std::string> OVURLRequest::valueForHTTPHeaderField(const std::string& name) const {
  for (const auto& [headerName, headerValue] : headers) {
    if (ovu_sameHeaderName(headerName, name)) return headerValue;
  }
  return std::nullopt;
}

// Infinity also takes the default, not the longest limit. For example, 0.0004 seconds rounds to 0
// and becomes 1 ms, and 100000 seconds is cut to 86400000 ms.
std::chrono::milliseconds OVURLRequest::effectiveTimeout() const {
  double seconds = timeoutInterval;
  if (!std::isfinite(seconds) || seconds <= 0) seconds = kDefaultTimeoutInterval;
  seconds = std::min(seconds, kLongestTimeoutInterval);
  // At least a millisecond, so that a tiny limit is not taken as none.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

std::optional<std::string> OVURLRequest::unsendableHeader() const {
  auto breaksTheLine = [](const std::string& text) {
    // The explicit length 3 keeps the NUL in the search set; without it the string would end
    // before that character.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
  };
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find(':') != std::string::npos || breaksTheLine(name) ||
        breaksTheLine(value)) {
      // For an empty name this is a present but empty string, so callers must test the optional,
      // not the text.
      return name;
    }
  }
  return std::nullopt;
}

std::string ovu_trimHeaderBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // A non-blank character exists here, so the second search cannot fail. "\ta b " gives first 1
  // and last 3, hence three characters, "a b".
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<std::string> OVHTTPURLResponse::valueForHTTPHeaderField(
    const std::string& name) const {
  // Runs backwards so that the last duplicate wins, whereas the request's lookup returns the first
  // match.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (ovu_sameHeaderName(it->first, name)) return it->second;
  }
  return std::nullopt;
}

std::string OVHTTPURLResponse::contentType() const {
  return ovu_trimHeaderBlanks(valueForHTTPHeaderField("Content-Type").value_or(""));
}

namespace {

struct StatusText {
  long code;
  const char* text;
};

// Searched from the front by code, so the order of entries does not affect the result.
constexpr StatusText kStatusTexts[] = {
    {100, "continue"},
    {101, "switching protocols"},
    {200, "no error"},
    {201, "created"},
    {202, "accepted"},
    {203, "non-authoritative information"},
    {204, "no content"},
    {205, "reset content"},
    {206, "partial content"},
    {300, "multiple choices"},
    {301, "moved permanently"},
    {302, "found"},
    {303, "see other"},
    {304, "not modified"},
    {305, "use proxy"},
    {307, "temporarily redirected"},
    {308, "permanent redirect"},
    {400, "bad request"},
    {401, "unauthorized"},
    {402, "payment required"},
    {403, "forbidden"},
    {404, "not found"},
    {405, "method not allowed"},
    {406, "unacceptable"},
    {407, "proxy authentication required"},
    {408, "request timed out"},
    {409, "conflict"},
    {410, "no longer exists"},
    {411, "length required"},
    {412, "precondition failed"},
    {413, "request too large"},
    {414, "requested URL too long"},
    {415, "unsupported media type"},
    {416, "requested range not satisfiable"},
    {417, "expectation failed"},
    {422, "unprocessable request"},
    {429, "too many requests"},
    {500, "internal server error"},
    {501, "unimplemented"},
    {502, "bad gateway"},
    {503, "service unavailable"},
    {504, "gateway timed out"},
    {505, "unsupported version"},
};

}  // namespace

std::string OVHTTPURLResponse::localizedStringForStatusCode(long statusCode) {
  for (const StatusText& entry : kStatusTexts) {
    if (entry.code == statusCode) return entry.text;
  }
  // Reached only for codes missing from the table: 418 gives "client error", 299 "success", and
  // 600 falls through to "unknown".
  if (statusCode >= 100 && statusCode < 200) return "informational";
  if (statusCode >= 200 && statusCode < 300) return "success";
  if (statusCode >= 300 && statusCode < 400) return "redirected";
  if (statusCode >= 400 && statusCode < 500) return "client error";
  if (statusCode >= 500 && statusCode < 600) return "server error";
  return "unknown";
}
