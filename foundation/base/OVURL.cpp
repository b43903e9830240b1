#include "foundation/base/OVURL.h"

#include <cctype>
#include <cstring>

namespace {

bool isURLCharacter(unsigned char c) {
  if (std::isalnum(c)) return true;
  return c != '\0' && std::strchr("-._~:/?#[]@!$&'()*+,;=", c) != nullptr;
}

}  // namespace

std::optional<OVURL> OVURL::URLWithString(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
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
