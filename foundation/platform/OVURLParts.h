#pragma once

#include <optional>
#include <string>
#include <string_view>

// An absolute URL as libcurl reads it. libcurl is the parser that connects, so every check of a
// scheme or host reads the URL with it: what the client checks is what it connects to.
struct OVURLParts {
  // In lower case ("https").
  std::string scheme;
  // As the URL writes it, an IPv6 address within its brackets ("[::1]").
  std::string host;
  // The port as the URL writes it ("8443"); empty when it writes none.
  std::string port;
};

// The scheme, host and port of the absolute URL `url`; nothing when libcurl does not read it as one
// (a relative reference, no host, a port out of range, a scheme without "//").
std::optional<OVURLParts> ovu_URLParts(std::string_view url);

// The scheme, host and port of the absolute URL `url` as its text writes them, read by the
// generic syntax of URLs alone (scheme "://" [user information "@"] host [":" port]), without
// loading libcurl; nothing where that syntax finds no host or a port above 65535. For showing a
// URL that was checked when it was taken (the server the device is enrolled with), so that a
// program at rest need not load libcurl, whose TLS libraries stay mapped once loaded. Never for
// a check: `ovu_URLParts` reads what is connected to.
std::optional<OVURLParts> ovu_URLPartsAsWritten(std::string_view url);

// True for URL text (`OVURL::URLWithString`) whose scheme is https and whose host is written
// after "https://": the only URLs the client downloads from, shows or opens.
bool ovu_isHTTPSURL(std::string_view url);
