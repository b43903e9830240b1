/*
 * Reads a job file into a dictionary on construction, writes the edited dictionary back and has
 * the job control load the file again. The path decides how it is written: inside the privileged
 * folder through an external command, elsewhere by an atomic write. Saving does not reach the job
 * control, so a saved change needs a restart afterwards. Removal needs no instance and works from
 * the file alone.
 */
#include "foundation/jobs/OVLaunchAgent.h"

#include <system_error>

#include "foundation/jobs/OVPrivilegedWriter.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

// Job files describe programs, not secrets; the job control and the user may read them.
constexpr mode_t kJobFileMode = 0644;

}  // namespace

OVLaunchAgent::OVLaunchAgent(std::filesystem::path path, const OVSettings& settings,
                             std::shared_ptr<OVJobControl> jobControl)
    : path_(std::move(path)),
      settings_(settings),
      jobControl_(std::move(jobControl)),
      dict_(ovu_readPropertyListDictionary(path_)) {}

bool OVLaunchAgent::save() {
  if (!dict_) {
    OVLog::log(OVLogLevelError, "OVLaunchAgent plist for %@ failed: %@", path_,
               "there is no job dictionary to write");
    return false;
  }
  OVError unwritable;
  const std::optional<std::string> bytes =
      ovu_propertyListXMLData(OVPlistValue(*dict_), &unwritable);
  if (!bytes) {
    OVLog::log(OVLogLevelError, "OVLaunchAgent plist for %@ failed: %@", path_, unwritable);
    return false;
  }

  bool written = false;
  if (ovu_isPathInFolder(path_, settings_.privilegedFolder)) {
    written = writeFileWithAuthopen(*bytes, path_, settings_);
  } else {
    OVError error;
    // Without the folder the write below fails, and that failure is the one reported.
    (void)ovu_createDirectory(path_.parent_path(), kOVPrivateFolderMode);
    written = ovu_writeFileAtomically(path_, *bytes, kJobFileMode, &error);
    if (!written)
      OVLog::log(OVLogLevelError, "OVLaunchAgent plist for %@ failed: %@", path_, error);
  }
  OVLog::log(OVLogLevelDebug, "OVLaunchAgent plist save %@: %@", written ? "succeeded" : "failed",
             path_);
  return written;
}

bool OVLaunchAgent::restart() {
  OVLog::log(OVLogLevelDebug, "OVLaunchAgent plist reload: %@", path_);
  // The result is dropped because unloading a job that was not loaded fails, and that must not
  // keep the load from running.
  jobControl_->unload(path_);
  return jobControl_->load(path_);
}

void OVLaunchAgent::removePath(const std::filesystem::path& path, OVJobControl& jobControl) {
  std::optional<OVPlistDictionary> job = ovu_readPropertyListDictionary(path);
  if (!job) {
    OVLog::log(OVLogLevelError, "OVLaunchAgent: plist %@ not found", path);
    return;
  }
  // The label is read before the file goes, since it is what names the job to forget.
  const OVPlistValue* labelValue = job->find("Label");
  const std::string* label = labelValue ? labelValue->string() : nullptr;
  if (label == nullptr || label->empty()) {
    OVLog::log(OVLogLevelWarning, "OVLaunchAgent: there is no job id in plist %@", path);
    return;
  }
  // The systemd job control builds unit file names from the label, so one such as "../../escape"
  // has to stop here, before anything is deleted.
  if (!ovu_isUsableJobLabel(*label)) {
    OVLog::log(OVLogLevelError, "OVLaunchAgent: the job id in plist %@ is not usable", path);
    return;
  }
  std::error_code failure;
  // remove() answers false without an error when the file is already gone, hence the second text.
  // After either failure the job is still forgotten.
  if (!std::filesystem::remove(path, failure) || failure) {
    OVLog::log(OVLogLevelError, "OVLaunchAgent plist remove file failed: path=%@, error=%@", path,
               failure ? failure.message() : std::string("no such file"));
  }
  jobControl.remove(*label);
}
