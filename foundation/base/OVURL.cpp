/*
 * Accepts URL text only after checking it character by character, keeping it unchanged, and
 * separately cuts a URL string down for logs; the two paths share no state.
 */
#include "foundation/base/OVURL.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

bool isURLCharacter(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also matches the terminating NUL, so a zero byte has to be ruled out first.
  return c != '\0' && std::strchr("-._~:/?#[]@!$&'()*+,;=", c) != nullptr;
}

}  // namespace

std::optional<OVURL> OVURL::URLWithString(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so i + 2 reaches the end and it is
      // refused.
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        return std::nullopt;
      }
      i += 2;
      continue;
    }
    if (!isURLCharacter(c)) return std::nullopt;
  }
  return OVURL(std::string(text));
}

std::string ovu_URLForLog(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const size_t authorityStart = schemeEnd + 3;
  const size_t authorityEnd = std::min(url.find('/', authorityStart), url.size());
  // Searching backwards from the end of the authority finds its last '@', so a password that
  // itself holds '@' is dropped whole, while an '@' in the path stays.
  const size_t at = url.rfind('@', authorityEnd - 1);
  if (at == std::string_view::npos || at < authorityStart) return std::string(url);
  return std::string(url.substr(0, authorityStart)) + std::string(url.substr(at + 1));
}
