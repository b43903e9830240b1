#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVSettings.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/storage/OVPlistRecord.h"

// The push token record, "apns.plist" in the application data folder. Tidewell sets `current`
// when it receives a device token; Beaconer copies it to `lastSent` once the server has
// acknowledged it, and sends the token whenever the two differ.
class OVAPNSToken : public OVPlistRecord<OVAPNSToken> {
 public:
  static constexpr const char* kFileName = kOVPushTokenFile.name;

  // <application data folder>/apns.plist; empty when there is no application data folder.
  static std::filesystem::path fileURL(const OVSettings& settings);

  // The device token as hexadecimal digits, as Tidewell last received it.
  const std::optional<std::string>& current() const { return current_; }
  void setCurrent(std::optional<std::string> current) { current_ = std::move(current); }

  // The token the server last acknowledged; "" after a local retire.
  const std::optional<std::string>& lastSent() const { return lastSent_; }
  void setLastSent(std::optional<std::string> lastSent) { lastSent_ = std::move(lastSent); }

 protected:
  const std::vector<OVRecordProperty>& declaredProperties() const override;

 private:
  std::optional<std::string> current_;
  std::optional<std::string> lastSent_;
};
