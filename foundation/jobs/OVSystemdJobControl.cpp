#include "foundation/jobs/OVSystemdJobControl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "foundation/base/OVEscape.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVProcess.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr mode_t kUnitFileMode = 0644;
// Far above any unit this job control writes.
constexpr size_t kLargestUnitFile = 64 * 1024;
// The service manager answers within seconds; one that hangs must not hold its caller.
constexpr std::chrono::seconds kCommandTimeout{60};

std::optional<OVPlistDictionary> readJob(const std::filesystem::path& jobFile) {
  OVError error;
  std::optional<OVPlistDictionary> job = ovu_readPropertyListDictionary(jobFile, &error);
  if (!job) OVLog::log(OVLogLevelError, "Job file %@ cannot be read: %@", jobFile, error);
  return job;
}

}  // namespace

std::shared_ptr<OVJobControl> ovu_systemJobControl(const OVSettings& settings) {
  return std::make_shared<OVSystemdJobControl>(settings.systemdUnitFolder,
                                               settings.jobControlCommand);
}

OVSystemdJobControl::OVSystemdJobControl(std::filesystem::path unitFolder,
                                         std::vector<std::string> command)
    : unitFolder_(std::move(unitFolder)), command_(std::move(command)) {}

bool OVSystemdJobControl::load(const std::filesystem::path& jobFile) {
  std::optional<OVPlistDictionary> job = readJob(jobFile);
  if (!job) return false;
  std::string reason;
  std::optional<OVSystemdUnits> units = ovu_systemdUnitsForJob(*job, &reason);
  if (!units) {
    OVLog::log(OVLogLevelError, "Job file %@ cannot be loaded: %@", jobFile, reason);
    return false;
  }
  OVError error;
  if (unitFolder_.empty() || !ovu_createDirectory(unitFolder_, kOVPrivateFolderMode, &error)) {
    OVLog::log(OVLogLevelError, "Unit folder %@ cannot be made: %@", unitFolder_, error);
    return false;
  }
  std::vector<std::string> dropped;
  if (!units->timer) dropped.push_back(units->timerName());
  if (!units->path) dropped.push_back(units->pathName());
  std::vector<std::string> installed = installedTriggers(units->label);
  std::erase_if(dropped, [&](const std::string& name) {
    return std::find(installed.begin(), installed.end(), name) == installed.end();
  });
  if (!dropped.empty()) run({"disable", "--now"}, dropped);
  // A job that no longer runs at load no longer runs at login; a run in progress goes on.
  if (!units->runAtLoad && startsAtLogin(units->label)) run({"disable"}, {units->serviceName()});
  if (!writeUnit(units->serviceName(), units->service) ||
      !writeUnit(units->timerName(), units->timer) || !writeUnit(units->pathName(), units->path)) {
    return false;
  }
  if (!run({"daemon-reload"})) return false;
  // Enabling the service with "--now" also runs it once, as loading such a job does. The
  // service runs its program to the end before it counts as started, so the start is only
  // queued: the caller does not wait for the program's whole run.
  std::vector<std::string> enabled = installedTriggers(units->label);
  if (units->runAtLoad) enabled.push_back(units->serviceName());
  return enabled.empty() || run({"enable", "--now", "--no-block"}, enabled);
}

bool OVSystemdJobControl::unload(const std::filesystem::path& jobFile) {
  std::optional<OVPlistDictionary> job = readJob(jobFile);
  if (!job) return false;
  const OVPlistValue* label = job->find("Label");
  if (label == nullptr || label->string() == nullptr || !ovu_isUsableJobLabel(*label->string())) {
    OVLog::log(OVLogLevelError, "Job file %@ has no usable Label", jobFile);
    return false;
  }
  return disableAll(*label->string(), /*unknownFails=*/true);
}

bool OVSystemdJobControl::remove(const std::string& label) {
  // Without a unit folder the unit names would be taken relative to the working folder.
  if (unitFolder_.empty()) return false;
  if (!ovu_isUsableJobLabel(label)) {
    OVLog::log(OVLogLevelError, "Refusing to remove a job with an unusable label");
    return false;
  }
  bool succeeded = disableAll(label, /*unknownFails=*/false);
  bool removedAny = false;
  for (const char* suffix : {".service", ".timer", ".path"}) {
    std::error_code failure;
    std::filesystem::path unit = unitFolder_ / (label + suffix);
    if (std::filesystem::remove(unit, failure)) removedAny = true;
    if (failure) {
      OVLog::log(OVLogLevelError, "Unit %@ cannot be removed: %@", unit, failure.message());
      succeeded = false;
    }
  }
  if (removedAny) succeeded = run({"daemon-reload"}) && succeeded;
  return succeeded;
}

bool OVSystemdJobControl::run(const std::vector<std::string>& verb,
                              const std::vector<std::string>& unitNames) const {
  OVProcessRequest request;
  request.arguments = command_;
  request.arguments.insert(request.arguments.end(), verb.begin(), verb.end());
  if (!unitNames.empty()) {
    // Whatever a unit name looks like, it is never taken for an option.
    request.arguments.push_back("--");
    request.arguments.insert(request.arguments.end(), unitNames.begin(), unitNames.end());
  }
  request.timeout = kCommandTimeout;
  OVError error;
  OVProcessResult result = ovu_runProcess(request, &error);
  if (!result.launched) {
    OVLog::log(OVLogLevelError, "Job control cannot start: %@", error);
    return false;
  }
  if (result.timedOut) {
    OVLog::log(OVLogLevelError, "Job control %@ was stopped: %@", verb.front(), error);
    return false;
  }
  if (result.exitStatus != 0) {
    OVLog::log(OVLogLevelError, "Job control %@ failed with status %@: %@", verb.front(),
               result.exitStatus, ovu_escapeControlCharacters(result.standardError));
    return false;
  }
  return true;
}

bool OVSystemdJobControl::writeUnit(const std::string& name,
                                    const std::optional<std::string>& text) const {
  std::filesystem::path unit = unitFolder_ / name;
  if (!text) {
    // A trigger the job no longer has must not outlive it.
    std::error_code ignored;
    std::filesystem::remove(unit, ignored);
    return true;
  }
  OVError error;
  if (ovu_writeFileAtomically(unit, *text, kUnitFileMode, &error)) return true;
  OVLog::log(OVLogLevelError, "Unit %@ cannot be written: %@", unit, error);
  return false;
}

bool OVSystemdJobControl::disableAll(const std::string& label, bool unknownFails) const {
  std::vector<std::string> triggers = installedTriggers(label);
  const bool atLogin = startsAtLogin(label);
  // Never loaded: as an unload of an unknown job fails.
  if (triggers.empty() && !atLogin) return !unknownFails;
  bool succeeded = triggers.empty() || run({"disable", "--now"}, triggers);
  // Without "--now": the service may be the very program unloading its own job.
  if (atLogin) succeeded = run({"disable"}, {label + ".service"}) && succeeded;
  return succeeded;
}

bool OVSystemdJobControl::startsAtLogin(const std::string& label) const {
  if (unitFolder_.empty()) return false;
  std::optional<std::string> service =
      ovu_readFile(unitFolder_ / (label + ".service"), kLargestUnitFile);
  return service && service->find("\n[Install]\n") != std::string::npos;
}

std::vector<std::string> OVSystemdJobControl::installedTriggers(const std::string& label) const {
  std::vector<std::string> triggers;
  if (unitFolder_.empty()) return triggers;
  for (const char* suffix : {".timer", ".path"}) {
    std::error_code ignored;
    if (std::filesystem::exists(unitFolder_ / (label + suffix), ignored)) {
      triggers.push_back(label + suffix);
    }
  }
  return triggers;
}
