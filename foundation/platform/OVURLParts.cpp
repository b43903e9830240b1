#include "foundation/platform/OVURLParts.h"

#include <mutex>

#include "foundation/base/OVURL.h"
#include "foundation/platform/OVCurl.h"

namespace {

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
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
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

bool ovu_isHTTPSURL(std::string_view url) {
  const std::optional<OVURLParts> parts = ovu_URLParts(url);
  if (!parts || parts->scheme != "https" || !OVURL::URLWithString(url)) return false;
  // libcurl forgives one slash or three after the scheme, reading "https:///d" as the host "d";
  // a URL the client takes writes its host after exactly two.
  const std::string_view rest = url.substr(parts->scheme.size());
  return rest.size() > 3 && rest.starts_with("://") && rest[3] != '/';
}
