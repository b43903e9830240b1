#include "foundation/base/OVSafeNames.h"

namespace {

constexpr size_t kLongestJobLabel = 200;

bool isJobLabelCharacter(char c) {
  bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return letterOrDigit || c == '.' || c == '_' || c == ':' || c == '-';
}

}  // namespace

bool ovu_isSafePathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool ovu_isUsableJobLabel(std::string_view label) {
  if (!ovu_isSafePathComponent(label) || label.size() > kLongestJobLabel) return false;
  if (label.front() == '-') return false;
  for (char c : label) {
    if (!isJobLabelCharacter(c)) return false;
  }
  return true;
}
