#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/OVURLOpener.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"
#include "foundation/concurrency/OVExecutor.h"
#include "foundation/jobs/OVJobControl.h"
#include "foundation/net/OVProtobufClient.h"
#include "foundation/platform/OVFileWatch.h"
#include "foundation/storage/OVRegistrationModel.h"
#include "protocol/macos/MacosRoot.h"

// Which runner job to install: the runner of the user's own scripts, or the one that runs as
// root.
enum class OVRunnerMode { User, Root };

// "user" or "root": the name of the mode in the runner's folders and job label.
const char* ovu_runnerModeName(OVRunnerMode mode);

// Tidewell's device-side setup, one per process: it finishes an enrolment on this machine
// (the registration record, the scripts tree, the background jobs of Beaconer and the runner,
// the device-management profile page), writes the forced check-in marker that wakes Beaconer,
// retires the device with the server and locally, and watches the registration file so that
// the app notices when the device was retired behind its back.
class OVDeskhand : public OVProtobufClient {
 public:
  static constexpr const char* kRegistrationChangedNotification = "registrationChangedNotification";
  static constexpr const char* kMonitorQueueLabel = "FileMonitorQueue";

  // Called once a retire has ended: with no error when the device counts as retired (or the
  // server no longer knows it), else with the reason.
  using RetireCompletion = std::function<void(const std::optional<OVError>& error)>;

  // The controller of this process: fresh device facts, the system's job control and URL
  // opener, and the registration record of the application data folder when there is one.
  static std::shared_ptr<OVDeskhand> init(const OVSettings& settings);

  // The same with the job control and URL opener given. Registration-file reports are handed
  // to `monitorExecutor`; none means a serial queue "FileMonitorQueue" of its own.
  OVDeskhand(const OVSettings& settings, std::shared_ptr<const OVDevice> device,
             std::shared_ptr<OVJobControl> jobControl, std::shared_ptr<OVURLOpener> urlOpener,
             std::shared_ptr<OVExecutor> monitorExecutor = nullptr);
  ~OVDeskhand() override;

  // The registration record as last loaded or finished, or null.
  std::shared_ptr<OVRegistrationModel> registrationModel() const;
  // Stores `record` and presents its identity in later exchanges when it is registered (one
  // still in the key store from the first exchange on); any other record (or none) presents no
  // identity, so a retired identity is never used again.
  void setRegistrationModel(std::shared_ptr<OVRegistrationModel> record);

  // Cancels the exchange in progress; for the end of the application.
  void clean();

  // Finishes an enrolment with `record`: stores it, saves it as the registration file, makes
  // the scripts tree, asks the agent for a check-in (the forced check-in marker), installs and
  // loads Beaconer's job and (when its program is there) the user runner's job and, when the
  // record says the management profile is not installed yet, opens the profile page. Stops at
  // the first failing step and answers false; the marker, the profile page and a runner that is
  // not there do not count.
  bool finishRegistration(std::shared_ptr<OVRegistrationModel> record);

  // Creates every folder of the scripts tree that is missing. Files already there (runner
  // results waiting for Beaconer, cached packages) stay. Failures are ignored.
  void createScriptsFolders();

  // Writes Beaconer's job file with the whole job (replacing what was there) and loads it;
  // false when the file could not be written or the job not loaded.
  bool installBeaconer();
  // The same for the runner's job in `mode`.
  bool installOVSR(OVRunnerMode mode);
  // The same when the runner's program is in the programs' folder; without it no job is written,
  // a line says why, and the answer is true.
  bool installOVSRIfPresent(OVRunnerMode mode);
  // For the start of the app: on a registered device whose user runner has no job, installs the
  // job once the runner's program is there. Failures are logged.
  void installRunnerThatAppeared();
  // The two job dictionaries as they are written.
  OVPlistDictionary beaconerJob() const;
  OVPlistDictionary runnerJob(OVRunnerMode mode) const;

  // Opens the record's profile-install page in the browser; only an https page is opened. A
  // record without a page has nothing to install (true). Failures are logged.
  bool installProfiles();

  // Writes the forced check-in marker with `initiatedByServer` unless one is waiting already,
  // which then keeps its flag. Failures are logged.
  void forceCheckinInitiatedByServer(bool initiatedByServer);

  // Asks the server to retire this device and, when it agrees (or says it no longer knows
  // the device), performs the local retire and forgets the record. An HTTP 401 completes
  // without error and removes nothing. `completion` runs once, on the session's queue.
  void retire(RetireCompletion completion);

  // The host of the record's check-in URL, with its port when the URL writes one
  // ("127.0.0.1:60877"); nothing when not registered.
  std::optional<std::string> server() const;

  // Watches the registration file for its deletion. Each deletion calls the observer of
  // registrationChangedNotification on the monitor's executor, while this controller lives.
  // Starting again replaces the earlier watch, so there is one watch at most. Nothing is watched
  // without a file.
  void monitorRegistration();
  void stopMonitoringRegistration();
  bool isMonitoringRegistration() const;
  // Whether the registration file exists.
  bool checkRegistration() const;

  // The observer of registrationChangedNotification; null removes it.
  void setRegistrationChangedObserver(std::function<void()> observer);

  const OVSettings& settings() const { return settings_; }

 private:
  void postRegistrationChanged();
  // The runner's program in the programs' folder, and whether it is an executable file there.
  std::filesystem::path runnerProgram() const;
  bool isRunnerPresent() const;
  void finishRetire(const MacOSRetireResponse& response, const RetireCompletion& completion);

  OVSettings settings_;
  std::shared_ptr<OVJobControl> jobControl_;
  std::shared_ptr<OVURLOpener> urlOpener_;

  mutable std::mutex mutex_;  // guards the members below
  std::shared_ptr<OVRegistrationModel> registrationModel_;
  std::unique_ptr<OVFileDeletionWatch> fileMonitor_;
  std::function<void()> registrationChangedObserver_;

  std::shared_ptr<OVExecutor> dispatchFileMonitorQueue_;
};
