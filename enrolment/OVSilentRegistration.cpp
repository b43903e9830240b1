/*
 * Reads a managed property list and gives back a URL and a token only when every check passes. The
 * bytes go through the owner-checked read, then the property-list parser, then lookups of the
 * expiry, the URL and the token in that order. The first check that fails ends the read, so the
 * order decides which reason is logged. An absent file is the ordinary case and gets a debug line;
 * an expired token gets a warning and the rest are errors.
 */
#include "enrolment/OVSilentRegistration.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

#include "foundation/base/OVPlistValue.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVProtectedFile.h"
#include "foundation/platform/OVURLParts.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kSettingsKey = "com.orvane.deskhand.silent.registration";

// The "value" of `key` in the settings dictionary.
const OVPlistValue* valueOf(const OVPlistDictionary& settings, std::string_view key) {
  // A missing level and one of another type both give null, which secondsOf and textOf take as no
  // value.
  const OVPlistValue* entry = settings.find(key);
  const OVPlistDictionary* dictionary = entry ? entry->dictionary() : nullptr;
  return dictionary ? dictionary->find("value") : nullptr;
}

// Seconds since 1970 from a number or from text that is one number (blanks around it allowed).
std::optional<double> secondsOf(const OVPlistValue* value) {
  if (!value) return std::nullopt;
  std::optional<double> seconds;
  if (const int64_t* integer = value->integer()) seconds = static_cast<double>(*integer);
  if (const double* real = value->real()) seconds = *real;
  if (const std::string* text = value->string()) {
    std::string_view digits = *text;
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
      digits.remove_prefix(1);
    }
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) {
      digits.remove_suffix(1);
    }
    double parsed = 0;
    // from_chars skips no blanks and stops at the first character it cannot use. Comparing `end`
    // with the end of the text therefore refuses "1700000000 s", while " 1700000000 " passes once
    // trimmed.
    auto [end, result] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (result == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      seconds = parsed;
    }
  }
  // from_chars also reads "inf" and "nan". No time is greater than either, so the expiry check
  // would let such a token live for ever.
  if (seconds && !std::isfinite(*seconds)) return std::nullopt;
  return seconds;
}

// A non-empty text value.
std::optional<std::string> textOf(const OVPlistValue* value) {
  const std::string* text = value ? value->string() : nullptr;
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

}  // namespace

std::optional<OVSilentRegistrationParams> ovu_readSilentRegistrationParams(
    const OVSettings& settings, const OVClock& clock) {
  const std::filesystem::path& file = settings.silentRegistrationFile;
  OVError error;
  std::optional<std::vector<uint8_t>> bytes;
  if (!file.empty()) {
    bytes = ovu_readProtectedFile(file, settings.silentRegistrationFileOwner,
                                  kOVMaxPropertyListFileSize, &error);
  }
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
  // Other read failures go on to the error branch below with their reason in `error`.
  if (!bytes && (file.empty() || (error.domain == kOVPOSIXErrorDomain &&
                                  (error.code == ENOENT || error.code == ENOTDIR)))) {
    OVLog::log(OVLogLevelDebug, "There is no silent registartion file");
    return std::nullopt;
  }
  std::optional<OVPlistValue> plist;
  if (bytes) {
    plist = ovu_propertyListFromData(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &error);
  }
  const OVPlistDictionary* root = plist ? plist->dictionary() : nullptr;
  if (!root) {
    OVLog::log(OVLogLevelError, "Failed to read silent registartion file");
    if (plist) {
      OVLog::log(OVLogLevelError, "%@ is not a dictionary", file);
    } else {
      OVLog::log(OVLogLevelError, "%@", error);
    }
    return std::nullopt;
  }
  const OVPlistValue* settingsValue = root->find(kSettingsKey);
  // Stands in for a missing or mistyped settings dictionary, so that case leaves through the
  // missing-expiry exit below.
  static const OVPlistDictionary kEmpty;
  const OVPlistDictionary& silent =
      settingsValue && settingsValue->dictionary() ? *settingsValue->dictionary() : kEmpty;

  std::optional<double> expiresAt = secondsOf(valueOf(silent, "TokenExpiresAt"));
  if (!expiresAt) {
    OVLog::log(OVLogLevelError, "Can't get an expire date");
    return std::nullopt;
  }
  // Judged to the second: the token is still good during the second of its expiry.
  const auto now = std::chrono::floor<std::chrono::seconds>(clock.wallNow().time_since_epoch());
  // With an expiry of 1000, a clock at 1000.9 is floored to 1000 and passes; at 1001 the token is
  // outdated.
  if (static_cast<double>(now.count()) > *expiresAt) {
    OVLog::log(OVLogLevelWarning, "The silent registartion file is outdated");
    return std::nullopt;
  }
  std::optional<std::string> url = textOf(valueOf(silent, "ClientRegistrationUrl"));
  // The device-capabilities request carries the silent credentials, never in the clear.
  if (!url || !ovu_isHTTPSURL(*url)) {
    OVLog::log(OVLogLevelError, "Can't get a client reg URL");
    if (url) OVLog::log(OVLogLevelError, "The silent registration URL is not an https URL");
    return std::nullopt;
  }
  std::optional<std::string> token = textOf(valueOf(silent, "Token"));
  if (!token) {
    OVLog::log(OVLogLevelError, "Can't get a token");
    return std::nullopt;
  }
  return OVSilentRegistrationParams{*url, *token};
}
