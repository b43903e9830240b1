/*
 * Recognises the URL that ends a browser login and reads the token and user from its query. Once
 * the scheme matches, the text between "?" and "#" is walked item by item, with name and value
 * decoded separately. A broken escape therefore spoils only its own item, while a wrong scheme
 * makes the whole result absent.
 */
#include "app/core/OVWebLoginCallback.h"

namespace {

constexpr std::string_view kCallbackScheme = "orvane";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" escapes only: a query item is not form data, so "+" means a plus sign (tokens
// are often Base64).
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" i is 1 and the size 3, so 3 >= 3 gives up,
    // while "%41" passes with 2 < 3.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2B" gives 2 * 16 + 11 = 43, the plus sign.
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

}  // namespace

std::optional<OVWebLoginCallback> OVWebLoginCallback::parse(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon) != kCallbackScheme) {
    return std::nullopt;
  }
  OVWebLoginCallback callback;
  const size_t queryStart = url.find('?');
  if (queryStart == std::string_view::npos) return callback;
  std::string_view query = url.substr(queryStart + 1);
  query = query.substr(0, query.find('#'));

  bool tokenSeen = false;
  bool uidSeen = false;
  while (!(tokenSeen && uidSeen)) {
    const size_t end = query.find('&');
    const std::string_view item = query.substr(0, end);
    const size_t equals = item.find('=');
    // Without "=", equals is npos and substr takes the whole item as the name. A name that fails
    // to decode is absent and matches neither comparison below.
    const std::optional<std::string> name = percentDecoded(item.substr(0, equals));
    std::optional<std::string> value;
    if (equals != std::string_view::npos) value = percentDecoded(item.substr(equals + 1));
    if (name == "token" && !tokenSeen) {
      // Set even when the value is absent, so a later duplicate cannot fill it:
      // "token=%zz&token=b" leaves the token absent.
      tokenSeen = true;
      callback.token = std::move(value);
    } else if (name == "uid" && !uidSeen) {
      uidSeen = true;
      callback.uid = std::move(value);
    }
    if (end == std::string_view::npos) break;
    query = query.substr(end + 1);
  }
  return callback;
}
