/*
 * Hands bytes to an external command for places the user may not write, and tells whether a path
 * lies in a folder. OVLaunchAgent::save() uses the second to decide whether it needs the first.
 */
#include "foundation/jobs/OVPrivilegedWriter.h"

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVProcess.h"

bool writeFileWithAuthopen(std::string_view data, const std::filesystem::path& path,
                           const OVSettings& settings) {
  OVLog::log(OVLogLevelDebug, "authopen write start to path %@", path);
  if (settings.privilegedWriterCommand.empty()) {
    OVLog::log(OVLogLevelError, "No privileged writer is configured to write %@", path);
    return false;
  }
  OVProcessRequest request;
  request.arguments = settings.privilegedWriterCommand;
  // With the command {"/usr/bin/tee"} this runs tee with the path as its one argument and the
  // bytes as its input.
  request.arguments.push_back(path.string());
  request.standardInput = std::string(data);
  OVError error;
  OVProcessResult result = ovu_runProcess(request, &error);
  if (!result.launched) {
    OVLog::log(OVLogLevelError, "The privileged writer cannot start: %@", error);
    return false;
  }
  if (result.timedOut) {
    OVLog::log(OVLogLevelError, "The privileged writer was stopped: %@", error);
    return false;
  }
  OVLog::log(OVLogLevelDebug, "authopen write complete to path %@: status %@", path,
             result.exitStatus);
  return result.exitStatus == 0;
}

bool ovu_isPathInFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  std::filesystem::path normalPath = path.lexically_normal();
  std::filesystem::path normalFolder = folder.lexically_normal();
  auto p = normalPath.begin();
  for (auto f = normalFolder.begin(); f != normalFolder.end(); ++f) {
    if (f->empty()) continue;  // the trailing "" of "/etc/"
    // "/etc-old/a" is not in "/etc", because the component "etc-old" differs from "etc"; a
    // comparison of text prefixes would accept it. The folder itself counts as inside.
    if (p == normalPath.end() || *p != *f) return false;
    ++p;
  }
  return true;
}
