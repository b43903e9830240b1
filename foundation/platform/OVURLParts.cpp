#include "foundation/platform/OVURLParts.h"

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

}  // namespace

std::optional<OVURLParts> ovu_URLParts(std::string_view url) {
  if (url.find('\0') != std::string_view::npos || !ovu_curlReady()) return std::nullopt;
  OVCurlURL handle(curl_url());
  const std::string text(url);
  // Any scheme is read, so that a caller learns which one a refused URL has.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  OVURLParts parts{part(handle.get(), CURLUPART_SCHEME), part(handle.get(), CURLUPART_HOST)};
  if (parts.scheme.empty() || parts.host.empty()) return std::nullopt;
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
