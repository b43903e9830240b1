#include "Beaconer/launch/OVLaunchLock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVDamagedFiles.h"

namespace {

// True when something at `path` belongs to another user (a link counts as it is).
bool ownedByAnotherUser(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && status.st_uid != ::geteuid();
}

}  // namespace

OVLaunchLock::OVLaunchLock(const OVSettings& settings)
    : file_(lockFileURL(settings)), wait_(settings.launchLockWait), lock_(file_) {}

std::filesystem::path OVLaunchLock::lockFileURL(const OVSettings& settings) {
  return getClientDataFileURL(settings, kOVBeaconerLaunchLockFile.name);
}

bool OVLaunchLock::take(OVError* error) {
  if (file_.empty()) return true;
  // A data folder moved elsewhere and linked back is the user's choice; its target is tightened.
  if (!ovu_makePrivateFolder(file_.parent_path(), OVFolderLink::Follow, error)) return false;
  OVError busy;
  if (lock_.lock(std::chrono::milliseconds(0), &busy)) return true;
  if (ownedByAnotherUser(file_)) {
    // Made while the folder was open to others, and perhaps held by them for ever; it may be a
    // folder, which no unlink removes. It is moved aside as a damaged record is, for a person to
    // look at. The folder is this user's and private now: nobody else can put it back.
    const std::optional<std::filesystem::path> aside = ovu_setDamagedFileAside(file_, error);
    if (!aside) return false;
    OVLog::log(OVLogLevelWarning, "Not trusting the lock file %@, which is set aside as %@: %@",
               file_.string(), aside->filename().string(), busy.description);
    if (lock_.lock(std::chrono::milliseconds(0), &busy)) return true;
  }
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
