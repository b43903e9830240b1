#pragma once

#include <optional>
#include <string>
#include <string_view>

// The server ends a browser login by navigating to a URL of the scheme "orvane" whose query
// names the user ("uid") and carries a one-time token ("token") that stands in for a password.
struct OVWebLoginCallback {
  std::optional<std::string> token;
  std::optional<std::string> uid;

  // The callback `url` carries, or nothing when its scheme is not exactly "orvane" (letter case
  // counts, so "ORVANE:" is an ordinary navigation). Query items are split at "&" and at their
  // first "="; "%XX" escapes are decoded and "+" stays a plus sign. The first item of each name
  // counts; an item without "=" or with a broken escape leaves its value absent.
  static std::optional<OVWebLoginCallback> parse(std::string_view url);
};
