#pragma once

#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/base/OVError.h"

// Text of one value as a "%@" placeholder shows it: strings and paths as they are, absent
// values as "(null)", errors in their one-line form, everything else through operator<<.
template <class T>
std::string ovu_describe(const T& value);

inline std::string ovu_describe(const std::string& value) { return value; }
inline std::string ovu_describe(std::string_view value) { return std::string(value); }
inline std::string ovu_describe(const char* value) { return value ? value : "(null)"; }
inline std::string ovu_describe(const std::filesystem::path& value) { return value.string(); }
inline std::string ovu_describe(const OVError& value) { return ovu_errorText(value); }

template <class T>
std::string ovu_describe(const std::optional<T>& value) {
  return value ? ovu_describe(*value) : std::string("(null)");
}

template <class T>
std::string ovu_describe(const std::shared_ptr<T>& value) {
  return value ? ovu_describe(*value) : std::string("(null)");
}

// Integers and truth values are written as a stream in the C locale writes them (true as 1)
// without one: the first stream of a program sets up the whole C++ locale, a cost that a launch
// which only logs numbers would otherwise pay in time and memory.
template <class T>
std::string ovu_describe(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "1" : "0";
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char> &&
                       !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> &&
                       !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                       !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>) {
    char text[24];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}

namespace ov_format_detail {

std::string substitute(std::string_view format, const std::string* arguments, size_t count);

// How many arguments `format` takes: one for each "%@", with "%%" a literal percent sign, read
// the way substitute() reads them.
constexpr size_t placeholderCount(std::string_view format) {
  size_t count = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[i + 1] == '@') ++count;
    if (format[i + 1] == '@' || format[i + 1] == '%') ++i;
  }
  return count;
}

// Deliberately not constexpr: a format that calls it while being compiled stops the build, and
// the compiler's message names it.
void formatPlaceholdersDifferFromItsArguments();

}  // namespace ov_format_detail

// A format that is not known when compiling (read from elsewhere, or chosen at run time), taken
// without the check of its placeholders. Rare by intent: a missing argument prints "(null)" and
// an extra one vanishes, so every format that can be a literal is one.
struct OVUncheckedFormat {
  std::string_view text;
};

// The format of a text with arguments of types Args. Built from a literal (or any constant text)
// it counts its "%@" placeholders while compiling, and a count that differs from the arguments'
// fails the build.
template <class... Args>
class OVFormatString {
 public:
  template <class Text>
  requires std::is_convertible_v<const Text&, std::string_view>
  consteval OVFormatString(const Text& text) : text_(text) {
    if (ov_format_detail::placeholderCount(text_) != sizeof...(Args)) {
      ov_format_detail::formatPlaceholdersDifferFromItsArguments();
    }
  }
  constexpr OVFormatString(OVUncheckedFormat format) : text_(format.text) {}

  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The arguments decide the count alone; the format takes no part in deducing them.
template <class... Args>
using OVFormat = OVFormatString<std::type_identity_t<Args>...>;

// Formats texts written the way the log messages are written: each "%@" takes the next
// argument's description, "%%" is a literal percent sign. The placeholders are counted when
// compiling (OVFormatString); an unchecked format prints "(null)" for a missing argument.
template <class... Args>
std::string ovu_format(OVFormat<Args...> format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return ov_format_detail::substitute(format.text(), nullptr, 0);
  } else {
    const std::string arguments[] = {ovu_describe(args)...};
    return ov_format_detail::substitute(format.text(), arguments, sizeof...(Args));
  }
}
