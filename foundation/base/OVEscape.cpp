#include "foundation/base/OVEscape.h"

#include <algorithm>
#include <cstdio>

namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, format, value);
  out += text;
}

}  // namespace

std::string ovu_escapeControlCharacters(std::string_view text, OVLineBreaks lineBreaks) {
  // Most text (every log line) holds none of the characters below and is taken whole.
  if (std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || byte == 0xc2;
      })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  bool keep = lineBreaks == OVLineBreaks::Keep;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && keep) {
      out += '\n';
    } else if (c == '\t' && keep) {
      out += '\t';
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      appendHex(out, "\\x%02x", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F: terminals take some of them (CSI, OSC) as the start of a sequence.
      appendHex(out, "\\u%04x", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
