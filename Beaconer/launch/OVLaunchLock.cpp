#include "Beaconer/launch/OVLaunchLock.h"

#include <cerrno>
#include <chrono>

#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"

OVLaunchLock::OVLaunchLock(const OVSettings& settings)
    : file_(lockFileURL(settings)), wait_(settings.launchLockWait), lock_(file_) {}

std::filesystem::path OVLaunchLock::lockFileURL(const OVSettings& settings) {
  const std::filesystem::path data = getClientDataDirectoryURL(settings);
  return data.empty() ? data : data / kOVBeaconerLaunchLockName;
}

bool OVLaunchLock::take(OVError* error) {
  if (file_.empty()) return true;
  if (!ovu_createDirectory(file_.parent_path(), kOVPrivateFolderMode, error)) return false;
  OVError busy;
  if (lock_.lock(std::chrono::milliseconds(0), &busy)) return true;
  if (!(busy.domain == kOVPOSIXErrorDomain && busy.code == ETIMEDOUT)) {
    if (error) *error = busy;
    return false;
  }
  OVLog::log(OVLogLevelInfo,
             "Another launch of Beaconer for this home is running; this one waits for it to end "
             "(at most %@ s)",
             std::chrono::ceil<std::chrono::seconds>(wait_).count());
  return lock_.lock(wait_, error);
}
