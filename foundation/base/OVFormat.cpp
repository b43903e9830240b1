/*
 * Builds the text behind ovu_format in one pass over the format, so a "%@" inside an argument is
 * copied, never expanded.
 */
#include "foundation/base/OVFormat.h"

namespace ov_format_detail {

std::string substitute(std::string_view format, const std::string* arguments, size_t count) {
  std::string text;
  text.reserve(format.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '@') {
        text += next < count ? arguments[next] : std::string("(null)");
        ++next;
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        text += '%';
        ++i;
        continue;
      }
    }
    // A "%" before any other character, or at the very end, stays: "5%" gives "5%".
    text += format[i];
  }
  return text;
}

}  // namespace ov_format_detail
