#include "foundation/platform/OVURLParts.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "foundation/base/OVURL.h"
#include "foundation/platform/OVCurl.h"

namespace {

unsigned char uchar(char c) { return static_cast<unsigned char>(c); }

std::string part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

// The last URL libcurl read and what it read. A program at rest reads the same URL again and
// again (the registered page's server, each time the page is laid out), and where libcurl is
// bound on first use each reading before the first exchange loads it anew.
struct LastReading {
  std::mutex mutex;
  std::string url;
  std::optional<OVURLParts> parts;
  bool made = false;
};

// Never destroyed: a thread may still read a URL while the program ends.
LastReading& lastReading() {
  static LastReading* const reading = new LastReading;
  return *reading;
}

}  // namespace

// Reading a URL needs none of libcurl's global set-up (which initialises the TLS library), so a
// program that only reads URLs never makes it.
std::optional<OVURLParts> ovu_URLParts(std::string_view url) {
  // No text is no URL, known without loading libcurl.
  if (url.empty() || url.find('\0') != std::string_view::npos) return std::nullopt;
  LastReading& last = lastReading();
  {
    std::lock_guard lock(last.mutex);
    if (last.made && last.url == url) return last.parts;
  }
  OVCurlURL handle(curl_url());
  // Without libcurl nothing is read, and nothing is kept as read.
  if (!handle) return std::nullopt;
  const std::string text(url);
  std::optional<OVURLParts> parts;
  // Any scheme is read, so that a caller learns which one a refused URL has.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    // Without CURLU_DEFAULT_PORT libcurl gives only a port the URL writes.
    parts = OVURLParts{part(handle.get(), CURLUPART_SCHEME), part(handle.get(), CURLUPART_HOST),
                       part(handle.get(), CURLUPART_PORT)};
    if (parts->scheme.empty() || parts->host.empty()) parts.reset();
  }
  std::lock_guard lock(last.mutex);
  last.url = text;
  last.parts = parts;
  last.made = true;
  return parts;
}

std::optional<OVURLParts> ovu_URLPartsAsWritten(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(uchar(url[0]))) {
    return std::nullopt;
  }
  std::string scheme;
  for (const char c : url.substr(0, colon)) {
    if (!std::isalnum(uchar(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(std::tolower(uchar(c)));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  size_t hostEnd = 0;
  if (authority.starts_with('[')) {
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return std::nullopt;
    ++hostEnd;
  } else {
    hostEnd = std::min(authority.find(':'), authority.size());
  }
  const std::string_view host = authority.substr(0, hostEnd);
  std::string_view port = authority.substr(hostEnd);
  if (host.empty() || (!port.empty() && !port.starts_with(':'))) return std::nullopt;
  if (!port.empty()) port.remove_prefix(1);
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(uchar(c)); })) {
    return std::nullopt;
  }
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
  return OVURLParts{scheme, std::string(host), std::string(port)};
}

bool ovu_isHTTPSURL(std::string_view url) {
  const std::optional<OVURLParts> parts = ovu_URLParts(url);
  if (!parts || parts->scheme != "https" || !OVURL::URLWithString(url)) return false;
  // libcurl forgives one slash or three after the scheme, reading "https:///d" as the host "d";
  // a URL the client takes writes its host after exactly two.
  const std::string_view rest = url.substr(parts->scheme.size());
  return rest.size() > 3 && rest.starts_with("://") && rest[3] != '/';
}
