#pragma once

#include <optional>
#include <string>
#include <string_view>

// A URL kept as its text, as records store it. Only text made of URL characters (RFC 3986,
// with "%" escapes of two hex digits) is accepted; relative references are allowed.
class OVURL {
 public:
  // The URL of `text`, or nothing when it is empty or not valid URL text.
  static std::optional<OVURL> URLWithString(std::string_view text);

  // Its scheme and host are read by the parser that connects: `ovu_URLParts` in
  // foundation/platform/OVURLParts.h.
  const std::string& absoluteString() const { return text_; }

  bool operator==(const OVURL& other) const = default;

 private:
  explicit OVURL(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// `url` as logs may show it: scheme, host, port and path, without the query and fragment (which
// may carry signed tokens) and without user information.
std::string ovu_URLForLog(std::string_view url);
