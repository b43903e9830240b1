#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/base/OVSettings.h"
#include "foundation/platform/OVDeviceFacts.h"

// The facts about the machine and the client that the server is told, and the HTTP user agent of
// both programs. The client's facts are gathered when the object is made; the machine's (model,
// version, locale), the serial number, which costs a keyed hash, and the Wi-Fi address, which
// costs a look at every network interface, when first asked for: a launch that exchanges nothing
// with the server needs none of them. Callers make a new object whenever they need a fact, so
// each object reflects the system at its creation or first use. Facts come from the system folders
// below settings.systemRoot and from the client's Info.plist; each is gathered on its own, so one
// that cannot be read never empties the others.
class OVDevice {
 public:
  // Used as the model when the firmware names none.
  static constexpr const char* kUnknownModel = "Linux";

  explicit OVDevice(const OVSettings& settings,
                    const OVEnvironmentLookup& environment = ovu_processEnvironment);

  // The platform serial number, or a stable stand-in derived from the machine id; null when
  // the machine has neither.
  static std::optional<std::string> serialNumber(const OVSettings& settings);
  // The Wi-Fi hardware address. The first address found is kept for the rest of the process
  // (per system root); a lookup that finds none is repeated by the next call.
  static std::optional<std::string> macAddress(const OVSettings& settings);

  const std::string& deviceModel() const;
  // "major.minor.patch" of the distribution, "0.0.0" when unknown.
  const std::string& devicePlatformVersion() const;
  const std::optional<std::string>& deviceMAC() const;
  const std::optional<std::string>& deviceIdentifier() const;
  // The language code of the user's locale ("en", "de").
  const std::string& locale() const;
  // Never known on this platform.
  const std::optional<std::string>& imei() const { return imei_; }
  const std::optional<std::string>& cellularTechnology() const { return cellularTechnology_; }
  // "<marketing version> (<build version>)".
  const std::string& clientFullVersion() const { return clientFullVersion_; }
  const std::optional<std::string>& clientMarketingVersion() const {
    return clientMarketingVersion_;
  }
  const std::optional<std::string>& clientBuildVersion() const { return clientBuildVersion_; }
  const std::optional<std::string>& clientAppBundleId() const { return clientAppBundleId_; }
  // Never set here; the push token travels in its own record.
  const std::optional<std::string>& clientAPNSToken() const { return clientAPNSToken_; }

  // "Orvane-Client/<marketing version> (<model>; OS <version with "_" for ".">)
  // ClientBuild/<build version>".
  std::string userAgent() const;

 private:
  struct MachineFacts {
    std::string model;
    std::string platformVersion;
    std::string locale;
  };
  const MachineFacts& machineFacts() const;

  std::filesystem::path systemRoot_;
  OVEnvironmentLookup environment_;
  mutable std::once_flag machineFactsRead_;
  mutable MachineFacts machineFacts_;
  mutable std::once_flag deviceMACFound_;
  mutable std::optional<std::string> deviceMAC_;
  mutable std::once_flag deviceIdentifierFound_;
  mutable std::optional<std::string> deviceIdentifier_;
  std::optional<std::string> imei_;
  std::optional<std::string> cellularTechnology_;
  std::string clientFullVersion_;
  std::optional<std::string> clientMarketingVersion_;
  std::optional<std::string> clientBuildVersion_;
  std::optional<std::string> clientAppBundleId_;
  std::optional<std::string> clientAPNSToken_;
};
