#include "Beaconer/launch/OVForceCheckin.h"

#include <system_error>

#include "Beaconer/checkin/OVStuckRunnerFiles.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kOperation = "-[OVCheckinManager getForceCheckinInfo]";

}  // namespace

std::optional<OVPlistDictionary> getForceCheckinInfo(const OVSettings& settings) {
  std::filesystem::path marker = ovu_forceCheckinFileURL(settings);
  if (marker.empty()) return std::nullopt;
  OVError error;
  if (!ovu_createDirectory(marker.parent_path(), kOVPrivateFolderMode, &error)) {
    OVLog::log(OVLogLevelError, "%@: %@", kOperation, error);
    return std::nullopt;
  }
  std::error_code failure;
  if (!std::filesystem::exists(std::filesystem::symlink_status(marker, failure))) {
    return std::nullopt;
  }
  // Taken once already: a marker that cannot be removed would force every launch it starts.
  if (OVStuckRunnerFiles(settings).contains(marker)) return std::nullopt;
  std::optional<OVPlistDictionary> info = ovu_readPropertyListDictionary(marker, &error);
  if (!info) {
    // The marker's presence is the request; only whether the server asked is lost with its
    // content.
    OVLog::log(OVLogLevelWarning, "%@: the force checkin file cannot be read: %@", kOperation,
               error);
    info = OVPlistDictionary{};
  }
  // The marker is consumed whatever it held.
  if (!std::filesystem::remove(marker, failure) && failure) {
    OVStuckRunnerFiles(settings).note(
        marker,
        "is a forced check-in marker that was taken and cannot be removed: " + failure.message());
  }
  return info;
}

bool ovu_isForcedByServer(const std::optional<OVPlistDictionary>& marker) {
  if (!marker) return false;
  const OVPlistValue* value = marker->find(kOVForceCheckinInitiatedByServerKey);
  if (value == nullptr) return false;
  if (const std::string* text = value->string()) {
    return *text == "YES" || *text == "yes" || *text == "true" || *text == "1";
  }
  return value->isNumber() && value->numberValue() != 0;
}
