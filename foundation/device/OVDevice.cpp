/*
 * Gathers the client's facts from its bundle in the constructor and the machine's facts through
 * once-only readers on first use. Those readers take the system root and environment kept in the
 * object. Wi-Fi addresses also pass through a process-wide cache, which the static macAddress and
 * the objects share. userAgent joins facts of both kinds.
 */
#include "foundation/device/OVDevice.h"

#include <map>
#include <mutex>

#include "foundation/base/OVFormat.h"
#include "foundation/storage/OVApplicationData.h"

namespace {

// A missing key, a value that is not a string and text with nothing printable left all give null,
// so a present result is never empty.
std::optional<std::string> infoString(const OVPlistDictionary& info, std::string_view key) {
  const OVPlistValue* value = info.find(key);
  if (value == nullptr || value->string() == nullptr) return std::nullopt;
  std::string printable = ovu_printableFact(*value->string());
  if (printable.empty()) return std::nullopt;
  return printable;
}

std::string replaceDots(std::string text) {
  for (char& character : text) {
    if (character == '.') character = '_';
  }
  return text;
}

}  // namespace

std::optional<std::string> OVDevice::serialNumber(const OVSettings& settings) {
  return ovu_platformSerialNumber(settings.systemRoot);
}

namespace {

std::optional<std::string> macAddressBelow(const std::filesystem::path& systemRoot) {
  static std::mutex cacheMutex;
  static std::map<std::filesystem::path, std::string> cache;
  {
    std::lock_guard lock(cacheMutex);
    auto cached = cache.find(systemRoot);
    if (cached != cache.end()) return cached->second;
  }
  // The lookup runs without the lock, so two threads may both search. emplace keeps the entry that
  // was stored first, and both return that one.
  std::optional<std::string> address = ovu_wirelessHardwareAddress(systemRoot);
  if (address) {
    std::lock_guard lock(cacheMutex);
    return cache.emplace(systemRoot, *address).first->second;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> OVDevice::macAddress(const OVSettings& settings) {
  return macAddressBelow(settings.systemRoot);
}

OVDevice::OVDevice(const OVSettings& settings, const OVEnvironmentLookup& environment)
    : systemRoot_(settings.systemRoot), environment_(environment) {
  const OVBundle bundle = getClientBundle(settings);
  const OVPlistDictionary& info = bundle.infoDictionary();
  clientAppBundleId_ = infoString(info, "CFBundleIdentifier");
  clientMarketingVersion_ = infoString(info, "CFBundleShortVersionString");
  clientBuildVersion_ = infoString(info, "CFBundleVersion");
  clientFullVersion_ = ovu_format("%@ (%@)", clientMarketingVersion_, clientBuildVersion_);
}

const std::optional<std::string>& OVDevice::deviceMAC() const {
  // Also keeps a null result: this object does not look again, although macAddressBelow itself
  // would.
  std::call_once(deviceMACFound_, [this] { deviceMAC_ = macAddressBelow(systemRoot_); });
  return deviceMAC_;
}

const std::optional<std::string>& OVDevice::deviceIdentifier() const {
  std::call_once(deviceIdentifierFound_,
                 [this] { deviceIdentifier_ = ovu_platformSerialNumber(systemRoot_); });
  return deviceIdentifier_;
}

const OVDevice::MachineFacts& OVDevice::machineFacts() const {
  // Asking for one of the three facts reads them all. If a reader throws, the flag stays unset and
  // the next call starts over.
  std::call_once(machineFactsRead_, [this] {
    machineFacts_.model = ovu_hardwareModel(systemRoot_).value_or(kUnknownModel);
    auto [major, minor, patch] = ovu_operatingSystemVersion(systemRoot_);
    machineFacts_.platformVersion =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    machineFacts_.locale = ovu_languageCode(systemRoot_, environment_);
  });
  return machineFacts_;
}

const std::string& OVDevice::deviceModel() const { return machineFacts().model; }

const std::string& OVDevice::devicePlatformVersion() const {
  return machineFacts().platformVersion;
}

const std::string& OVDevice::locale() const { return machineFacts().locale; }

// Needs the machine facts but not the serial number or the Wi-Fi address. Only the system version
// loses its dots: 10.14.6 becomes 10_14_6, while a client version 4.2 stays as it is.
std::string OVDevice::userAgent() const {
  return ovu_format("Orvane-Client/%@ (%@; OS %@) ClientBuild/%@", clientMarketingVersion_,
                    deviceModel(), replaceDots(devicePlatformVersion()), clientBuildVersion_);
}
