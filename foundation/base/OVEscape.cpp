#include "foundation/base/OVEscape.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, format, value);
  out += text;
}

}  // namespace

namespace {

// Whether a byte is written as itself (a 0xc2 may begin a C1 character, so it is looked at),
// one table a mode: every line logged is looked at whole.
constexpr std::array<bool, 256> plainBytes(bool keep) {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x100; ++byte) plain[byte] = byte != 0x7f && byte != 0xc2;
  plain['\n'] = plain['\t'] = keep;
  return plain;
}
constexpr std::array<bool, 256> kPlainEscaping = plainBytes(false);
constexpr std::array<bool, 256> kPlainKeeping = plainBytes(true);

struct Plain {
  const std::array<bool, 256>& table;
  explicit Plain(bool keep) : table(keep ? kPlainKeeping : kPlainEscaping) {}
  bool operator()(char c) const { return table[static_cast<unsigned char>(c)]; }
};

}  // namespace

bool ovu_needsEscapes(std::string_view text, OVLineBreaks lineBreaks) {
  return !std::all_of(text.begin(), text.end(), Plain(lineBreaks == OVLineBreaks::Keep));
}

std::string ovu_escapeControlCharacters(std::string_view text, OVLineBreaks lineBreaks) {
  const Plain plain(lineBreaks == OVLineBreaks::Keep);
  // Most text (every log line, and the line breaks of a message's dump) is taken whole, in runs.
  const size_t first =
      static_cast<size_t>(std::find_if_not(text.begin(), text.end(), plain) - text.begin());
  if (first == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text.substr(0, first));
  for (size_t i = first; i < text.size();) {
    const size_t end = static_cast<size_t>(
        std::find_if_not(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), plain) -
        text.begin());
    out.append(text.substr(i, end - i));
    if (end == text.size()) break;
    i = end;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      appendHex(out, "\\x%02x", c);
    } else if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F: terminals take some of them (CSI, OSC) as the start of a sequence.
      appendHex(out, "\\u%04x", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}
