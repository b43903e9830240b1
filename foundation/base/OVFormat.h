#pragma once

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

template <class T>
std::string ovu_describe(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

namespace ov_format_detail {
std::string substitute(std::string_view format, const std::string* arguments, size_t count);
}

// Formats texts written the way the log messages are written: each "%@" takes the next
// argument's description, "%%" is a literal percent sign; missing arguments print "(null)".
template <class... Args>
std::string ovu_format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return ov_format_detail::substitute(format, nullptr, 0);
  } else {
    const std::string arguments[] = {ovu_describe(args)...};
    return ov_format_detail::substitute(format, arguments, sizeof...(Args));
  }
}
