#include "app/core/OVDeskhand.h"

#include <utility>

#include "foundation/base/OVErrorCodes.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/base/OVURLRequest.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/jobs/OVJobNames.h"
#include "foundation/jobs/OVLaunchAgent.h"
#include "foundation/jobs/OVRetire.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVURLParts.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVForceCheckinMarker.h"
#include "foundation/storage/OVPropertyList.h"
#include "protocol/macos/MacosRoot.h"
#include "protocol/registration/RegistrationRoot.h"

namespace {

constexpr const char* kForceCheckinOperation = "-[OVDeskhand forceCheckinInitiatedByServer:]";
constexpr int kBeaconerStartInterval = 1800;
constexpr const char* kBeaconerExecutable = "Beaconer";
constexpr const char* kRunnerExecutable = "ovsr";
constexpr const char* kInvalidDeviceMessage = "Invalid Device";

std::string pathText(const std::filesystem::path& path) { return path.string(); }

bool saveAndLoad(const std::filesystem::path& file, OVPlistDictionary job,
                 const OVSettings& settings, const std::shared_ptr<OVJobControl>& jobControl) {
  if (file.empty()) {
    OVLog::log(OVLogLevelError, "No launch agents folder for a job");
    return false;
  }
  OVLaunchAgent agent(file, settings, jobControl);
  // The whole dictionary is replaced: keys of an earlier job do not survive.
  agent.setDict(std::move(job));
  if (!agent.save()) return false;
  return agent.restart();
}

}  // namespace

const char* ovu_runnerModeName(OVRunnerMode mode) {
  return mode == OVRunnerMode::Root ? "root" : "user";
}

std::shared_ptr<OVDeskhand> OVDeskhand::init(const OVSettings& settings) {
  return std::make_shared<OVDeskhand>(settings, std::make_shared<OVDevice>(settings),
                                      ovu_systemJobControl(settings),
                                      ovu_commandURLOpener(settings));
}

OVDeskhand::OVDeskhand(const OVSettings& settings, std::shared_ptr<const OVDevice> device,
                       std::shared_ptr<OVJobControl> jobControl,
                       std::shared_ptr<OVURLOpener> urlOpener,
                       std::shared_ptr<OVExecutor> monitorExecutor)
    : OVProtobufClient(device, settings),
      settings_(settings),
      jobControl_(std::move(jobControl)),
      urlOpener_(std::move(urlOpener)),
      dispatchFileMonitorQueue_(monitorExecutor
                                    ? std::move(monitorExecutor)
                                    : std::make_shared<OVSerialQueue>(kMonitorQueueLabel)) {
  setRegistrationModel(OVRegistrationModel::initFromFile(settings_));
}

OVDeskhand::~OVDeskhand() { stopMonitoringRegistration(); }

std::shared_ptr<OVRegistrationModel> OVDeskhand::registrationModel() const {
  std::lock_guard lock(mutex_);
  return registrationModel_;
}

void OVDeskhand::setRegistrationModel(std::shared_ptr<OVRegistrationModel> record) {
  // An identity still in the key store is decoded for the first exchange that presents it
  // (retire()), not here: Tidewell at rest never needs it, nor the crypto library decoding it.
  std::shared_ptr<const OVLSecIdentity> identity;
  if (record && record->isIdentityDecoded() && record->isRegistered()) {
    identity = record->identity();
  }
  setIdentityRef(std::move(identity));
  std::lock_guard lock(mutex_);
  registrationModel_ = std::move(record);
}

void OVDeskhand::clean() { cancel(); }

bool OVDeskhand::finishRegistration(std::shared_ptr<OVRegistrationModel> record) {
  if (!record) return false;
  setRegistrationModel(record);
  OVError error;
  if (!record->save(settings_, &error)) {
    OVLog::log(OVLogLevelError, "Can't save the registration: %@", error);
    return false;
  }
  createScriptsFolders();
  // A home enrolled before keeps that enrolment's check-in schedule, by which nothing may be due
  // for a long while: the new enrolment's server hears from the agent at its first launch.
  forceCheckinInitiatedByServer(false);
  if (!installBeaconer()) return false;
  // The system runs no runner as root of its own.
  if (!installOVSRIfPresent(OVRunnerMode::User)) return false;
  if (!record->isMDMProfileInstalled()) installProfiles();
  return true;
}

void OVDeskhand::createScriptsFolders() {
  const std::optional<std::string> tmp("tmp");
  const std::filesystem::path folders[] = {
      getPackageCacheDirectoryURL(settings_).parent_path(),
      getScriptsInputDirectoryURL(settings_, "user", std::nullopt),
      getScriptsOutputDirectoryURL(settings_, "user", std::nullopt),
      getScriptsInputDirectoryURL(settings_, "user", tmp),
      getScriptsOutputDirectoryURL(settings_, "user", tmp),
      getScriptsInputDirectoryURL(settings_, "root", std::nullopt),
      getScriptsOutputDirectoryURL(settings_, "root", std::nullopt),
      getScriptsInputDirectoryURL(settings_, "root", tmp),
      getScriptsOutputDirectoryURL(settings_, "root", tmp),
      getPackageCacheDirectoryURL(settings_),
  };
  for (const std::filesystem::path& folder : folders) {
    // A folder still missing fails the later write into it, which reports its own error.
    if (!folder.empty()) (void)ovu_createDirectory(folder, kOVPrivateFolderMode);
  }
}

OVPlistDictionary OVDeskhand::beaconerJob() const {
  return OVPlistDictionary{
      {"Label", kOVBeaconerJobLabel},
      {"Program", pathText(settings_.mainBundleFolder / kBeaconerExecutable)},
      {"RunAtLoad", true},
      {"StartInterval", kBeaconerStartInterval},
      {"QueueDirectories",
       OVPlistArray{pathText(getScriptsOutputDirectoryURL(settings_, "user", std::nullopt)),
                    pathText(getScriptsOutputDirectoryURL(settings_, "root", std::nullopt))}}};
}

OVPlistDictionary OVDeskhand::runnerJob(OVRunnerMode mode) const {
  const std::string name = ovu_runnerModeName(mode);
  const std::filesystem::path input = getScriptsInputDirectoryURL(settings_, name, std::nullopt);
  OVPlistArray arguments{
      pathText(runnerProgram()),
      "-t",
      pathText(getScriptsInputDirectoryURL(settings_, name, std::string("tmp"))),
      "-o",
      pathText(getScriptsOutputDirectoryURL(settings_, name, std::nullopt)),
      "-a",
      pathText(getClientDataDirectoryURL(settings_)),
  };
  if (mode == OVRunnerMode::Root) {
    arguments.emplace_back("-u");
    arguments.emplace_back(settings_.userName);
  }
  arguments.emplace_back(pathText(input));
  OVPlistDictionary job{{"Label", ovu_runnerJobLabel(name)},
                        {"ProgramArguments", std::move(arguments)},
                        {"RunAtLoad", false},
                        {"QueueDirectories", OVPlistArray{pathText(input)}}};
  if (mode == OVRunnerMode::Root) job.set("UserName", "root");
  return job;
}

bool OVDeskhand::installBeaconer() {
  return saveAndLoad(ovu_beaconerJobFile(settings_), beaconerJob(), settings_, jobControl_);
}

bool OVDeskhand::installOVSR(OVRunnerMode mode) {
  return saveAndLoad(ovu_runnerJobFile(settings_), runnerJob(mode), settings_, jobControl_);
}

std::filesystem::path OVDeskhand::runnerProgram() const {
  return settings_.mainBundleFolder / kRunnerExecutable;
}

bool OVDeskhand::isRunnerPresent() const {
  std::error_code failure;
  const std::filesystem::file_status status = std::filesystem::status(runnerProgram(), failure);
  constexpr auto kExecutable = std::filesystem::perms::owner_exec |
                               std::filesystem::perms::group_exec |
                               std::filesystem::perms::others_exec;
  return std::filesystem::is_regular_file(status) &&
         (status.permissions() & kExecutable) != std::filesystem::perms::none;
}

bool OVDeskhand::installOVSRIfPresent(OVRunnerMode mode) {
  // A unit for a program that is not there would fail at every file the server sends, for as
  // long as the file waits; the runner ships apart from this client. The person enrolling can
  // do nothing about it, so it is the log file's, for the administrator who can.
  if (!isRunnerPresent()) {
    OVLog::log(OVLogLevelDetail,
               "The runner's job is not installed: its program %@ is not there. Installs and "
               "scripts wait in their folders until an administrator installs the runner there; "
               "Tidewell then installs its job at its next start",
               runnerProgram());
    return true;
  }
  return installOVSR(mode);
}

void OVDeskhand::installRunnerThatAppeared() {
  std::shared_ptr<OVRegistrationModel> record = registrationModel();
  if (!record || !record->isRegistered()) return;
  const std::filesystem::path jobFile = ovu_runnerJobFile(settings_);
  std::error_code failure;
  if (jobFile.empty() || std::filesystem::exists(jobFile, failure) || !isRunnerPresent()) return;
  OVLog::log(OVLogLevelInfo, "The runner's program %@ is there now: its job is installed",
             runnerProgram());
  // A failure is logged where it happens; the next start tries again.
  (void)installOVSR(OVRunnerMode::User);
}

bool OVDeskhand::installProfiles() {
  std::shared_ptr<OVRegistrationModel> record = registrationModel();
  if (!record) {
    OVLog::log(OVLogLevelError, "The profiles installation failed: no registration");
    return false;
  }
  // Many servers have no profile page: then there is nothing to install.
  if (!record->profileInstallURL()) {
    OVLog::log(OVLogLevelInfo, "No profile page to open: the server names none");
    return true;
  }
  OVError error;
  if (!urlOpener_) {
    OVLog::log(OVLogLevelError, "The profiles installation failed: no way to open pages");
    return false;
  }
  if (!urlOpener_->openURL(record->profileInstallURL()->absoluteString(), &error)) {
    OVLog::log(OVLogLevelError, "The profiles installation failed: %@", error);
    return false;
  }
  return true;
}

void OVDeskhand::forceCheckinInitiatedByServer(bool initiatedByServer) {
  const std::filesystem::path marker = ovu_forceCheckinFileURL(settings_);
  if (marker.empty()) {
    OVLog::log(OVLogLevelError, "%@: %@", kForceCheckinOperation, "no application data folder");
    return;
  }
  OVError error;
  if (!ovu_createDirectory(marker.parent_path(), kOVPrivateFolderMode, &error)) {
    OVLog::log(OVLogLevelError, "%@: %@", kForceCheckinOperation, error.description);
    return;
  }
  std::error_code failure;
  if (std::filesystem::exists(std::filesystem::symlink_status(marker, failure))) {
    OVLog::log(OVLogLevelWarning, "%@: %@", kForceCheckinOperation,
               "the force checkin file has been created already");
    return;
  }
  OVPlistDictionary content{{kOVForceCheckinInitiatedByServerKey, initiatedByServer}};
  // Staged outside the watched folder: a launch ending meanwhile would move a half-written
  // marker aside, and the request with it.
  const std::optional<std::string> bytes =
      ovu_propertyListXMLData(OVPlistValue(std::move(content)), &error);
  if (!bytes || !ovu_writeRunnerFile(settings_, "user", marker, *bytes, &error)) {
    OVLog::log(OVLogLevelError, "%@: %@", kForceCheckinOperation, "can't write force checkin file");
    return;
  }
  OVLog::log(OVLogLevelDebug, "%@: %@", kForceCheckinOperation,
             "the force checkin file has been created successfully!");
}

void OVDeskhand::retire(RetireCompletion completion) {
  std::shared_ptr<OVRegistrationModel> record = registrationModel();
  if (!record || !record->retireURL()) {
    OVError error;
    ovu_setError(&error, kOVProtocolErrorDomain, kOVProtocolErrorUnexpectedAnswer,
                 "The device has no retire address");
    OVLog::log(OVLogLevelError, "Device retire Error %@", error);
    completion(error);
    return;
  }
  setIdentityRef(record->isRegistered() ? record->identity() : nullptr);
  auto self = std::static_pointer_cast<OVDeskhand>(shared_from_this());
  sendRequest(
      buildRequest(record->retireURL()->absoluteString(), userAgent(), nullptr),
      &MacOSRetireResponse::messageClassInfo(), RegistrationRoot::extensionRegistry(),
      [self, completion](const OVHTTPURLResponse&, std::shared_ptr<const ovpb::Message> message) {
        self->finishRetire(static_cast<const MacOSRetireResponse&>(*message), completion);
      },
      [completion](const OVError& error) {
        OVLog::log(OVLogLevelError, "Device retire Error %@", error);
        // A server that refuses this device's credentials no longer holds it enrolled; the
        // local state stays, since nothing proves the refusal came from our server.
        if (error.domain == kOVHTTPErrorDomain && error.code == kOVHTTPStatusUnauthorized) {
          completion(std::nullopt);
          return;
        }
        completion(error);
      });
}

void OVDeskhand::finishRetire(const MacOSRetireResponse& response,
                              const RetireCompletion& completion) {
  const int32_t status = response.status();
  OVLog::log(OVLogLevelDebug, "Retire Success with status %@", status);
  // The statuses of a retire answer that mean the device is retired.
  const bool retired =
      status == kOVResponseStatusSuccess || status == kOVResponseStatusRetired ||
      (status == kOVResponseStatusFailure && response.errorMessage() == kInvalidDeviceMessage);
  if (!retired) {
    OVLog::log(OVLogLevelError, "Unexpected status (%@) when doing retire: %@", status,
               response.errorMessage());
    OVError error;
    ovu_setError(&error, kOVProtocolErrorDomain, kOVProtocolErrorUnexpectedAnswer,
                 response.errorMessage());
    completion(error);
    return;
  }
  ::retire(settings_, *jobControl_);
  setRegistrationModel(OVRegistrationModel::initFromFile(settings_));
  completion(std::nullopt);
}

std::optional<std::string> OVDeskhand::server() const {
  std::shared_ptr<OVRegistrationModel> record = registrationModel();
  if (!record || !record->isRegistered()) return std::nullopt;
  // Shown at rest, where reading it with libcurl would leave its TLS libraries mapped; the URL
  // was read by libcurl when the device enrolled.
  std::optional<OVURLParts> parts = ovu_URLPartsAsWritten(record->checkinURL()->absoluteString());
  if (!parts) return std::nullopt;
  // A server on a port of its own is known by both: the host alone names another server.
  return parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
}

void OVDeskhand::monitorRegistration() {
  std::unique_ptr<OVFileDeletionWatch> previous;
  std::lock_guard lock(mutex_);
  // One watch at most: a new one replaces the earlier, which may watch a file since replaced.
  previous = std::move(fileMonitor_);
  const std::filesystem::path file = OVRegistrationModel::registrationFile(settings_);
  if (file.empty()) return;
  // A report still on its way when the controller has gone is dropped.
  std::weak_ptr<OVDeskhand> weakSelf = std::static_pointer_cast<OVDeskhand>(shared_from_this());
  fileMonitor_ = OVFileDeletionWatch::start(file, [weakSelf, executor = dispatchFileMonitorQueue_] {
    executor->async([weakSelf] {
      if (auto self = weakSelf.lock()) self->postRegistrationChanged();
    });
  });
}

void OVDeskhand::stopMonitoringRegistration() {
  std::unique_ptr<OVFileDeletionWatch> stopped;
  std::lock_guard lock(mutex_);
  stopped = std::move(fileMonitor_);
}

bool OVDeskhand::isMonitoringRegistration() const {
  std::lock_guard lock(mutex_);
  return fileMonitor_ != nullptr;
}

bool OVDeskhand::checkRegistration() const {
  const std::filesystem::path file = OVRegistrationModel::registrationFile(settings_);
  std::error_code failure;
  return !file.empty() && std::filesystem::exists(std::filesystem::symlink_status(file, failure));
}

void OVDeskhand::setRegistrationChangedObserver(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  registrationChangedObserver_ = std::move(observer);
}

void OVDeskhand::postRegistrationChanged() {
  std::function<void()> observer;
  {
    std::lock_guard lock(mutex_);
    observer = registrationChangedObserver_;
  }
  if (observer) observer();
}
