#include "Beaconer/launch/OVBeaconerLaunch.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Beaconer/checkin/OVRunnerAnswers.h"
#include "Beaconer/launch/OVForceCheckin.h"
#include "Beaconer/launch/OVLaunchLock.h"
#include "Beaconer/launch/OVLaunchSchedule.h"
#include "Beaconer/launch/OVScriptResultUpload.h"
#include "Beaconer/packages/OVPackageLedger.h"
#include "foundation/crypto/OVCryptoAlgorithms.h"
#include "foundation/device/OVDevice.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/runner/OVWrappedCert.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVRegistrationModel.h"
#include "foundation/storage/OVSettingsFile.h"
#include "foundation/storage/OVStoredRecord.h"
#include "foundation/storage/OVUserDefaults.h"

namespace {

// Whether a result waits for the server: an answer in the root runner output folder,
// one staged by a launch whose exchange failed, a package failure kept for its report,
// or a package a killed launch left on its way to the runner.
bool commandResultWaiting(const OVCheckinManager& manager) {
  return manager.commandHandler().hasWaitingResults();
}

// What this program takes from the watched runner output folders: the runner's
// answers, script results and the forced check-in marker. Anything else would start
// it again and again, so it is moved aside once the launch is over. A script result
// still there (one that arrived during the launch, or could not be staged) waits for
// the next launch's upload. `answers` are the launch's own, whose listings of the folders
// still hold when nothing changed them since.
void rejectUnusableRunnerOutput(OVRunnerAnswers& answers) {
  answers.rejectUnusable([](const std::string& owner, const std::filesystem::path& entry) {
    if (owner == "root" && OVRunnerAnswers::isCommandFile(entry)) return true;
    if (owner == "user" && entry.filename() == kOVForceCheckinFile.name) return true;
    return OVScriptResultUpload::isScriptResultFile(entry);
  });
}

// A launch killed while it replaced a record leaves the record whole but its staged copy
// beside it. Copies that a living writer (another program, a record being saved now) still
// holds stay. The runner staging folders are not looked into: the runner may stage files there
// under the names of Beaconer's own.
void removeAbandonedStagedCopies(const OVSettings& settings) {
  const auto report = [](const std::filesystem::path& copy, const OVError& error) {
    OVLog::log(OVLogLevelError, "The staged copy %@ of a killed write cannot be removed: %@", copy,
               error);
  };
  size_t removed = 0;
  for (const std::filesystem::path& folder :
       {getClientDataDirectoryURL(settings), getPackageCacheDirectoryURL(settings)}) {
    if (!folder.empty()) removed += ovu_removeAbandonedStagedCopies(folder, {}, report);
  }
  // The defaults' folder is shared with every other program of the user.
  const std::filesystem::path defaults = OVUserDefaults::standardUserDefaults(settings).fileURL();
  if (!defaults.empty()) {
    removed += ovu_removeAbandonedStagedCopies(
        defaults.parent_path(),
        [name = defaults.filename().string()](std::string_view file) { return file == name; },
        report);
  }
  if (removed > 0) {
    OVLog::log(OVLogLevelInfo, "Removed %@ staged copies that killed writes left", removed);
  }
}

// The system journal hears how many packages there are, in one line at every launch.
void countPackageRegistry(const OVPackageLedger& ledger) {
  const size_t count = ledger.packageCount();
  OVLog::log(OVLogLevelInfo, "The package registry holds %@ %@", count,
             count == 1 ? "package" : "packages");
}

// The list goes to a file of its own, written whole, only where the settings ask for it and only
// from a launch that checks in: in the log it would roll the log set over with every launch
// beside a large registry, and the launches with nothing due, all day long, need none.
void listPackageRegistry(const OVSettings& settings, const OVPackageLedger& ledger) {
  if (!settings.listPackageRegistry) return;
  const std::filesystem::path file = OVStoredRecord(kOVPackageRegistryListFile, settings).path();
  OVError error;
  if (file.empty() ||
      !ovu_writeFileAtomically(file, ledger.description() + "\n", kOVPrivateFileMode, &error)) {
    OVLog::log(OVLogLevelWarning, "The list of the package registry cannot be written to %@: %@",
               file, error.description);
    return;
  }
  OVLog::log(OVLogLevelInfo, "The list of the package registry is in %@", file);
}

// Whether the registration record is there. A retire during the conversation removes it and the
// launch jobs; the schedule of a job that is gone is not brought back.
bool isEnrolled(const std::filesystem::path& registrationFile) {
  std::error_code ignored;
  return std::filesystem::exists(registrationFile, ignored);
}

// The job control starts Beaconer on its schedule whether or not the computer is enrolled (the
// record may have been removed by hand while the jobs stayed): nothing is wrong with the launch,
// which has nothing to do. What waits in the watched folders is still moved aside, or it would
// start Beaconer again and again.
int endLaunchWithoutRegistration(const OVSettings& settings) {
  OVLog::log(OVLogLevelInfo,
             "This computer is not enrolled: Beaconer has nothing to do until Tidewell enrols it");
  OVRunnerAnswers answers(settings);
  rejectUnusableRunnerOutput(answers);
  return 0;
}

}  // namespace

bool isTimeToCheckIn(const OVCheckinManager& manager, OVPlistDate date) {
  const std::shared_ptr<OVCheckinPolicy>& policy = manager.checkinPolicy();
  if (!policy) return true;
  return ovu_isCheckinDue(policy->lastScheduledCheckinAt(), policy->syncInterval(), date);
}

void updateCheckinTime(OVCheckinManager& manager, OVPlistDate date, bool save) {
  const std::shared_ptr<OVCheckinPolicy>& policy = manager.checkinPolicy();
  if (!policy) {
    OVLog::log(OVLogLevelError, "The checkin policy object was not created");
    return;
  }
  if (isTimeToCheckIn(manager, date)) policy->setLastScheduledCheckinAt(date);
  policy->setLastCheckinAt(date);
  // A failed save leaves the previous file (it is written whole by rename); the launch goes on
  // with what it holds. Nothing waits on these times being on disk (a launch that loses them to
  // a crash only checks in again), so the folder is flushed by the next save, not this one.
  if (save) (void)policy->save(OVFolderFlush::WithNextWrite);
}

int runBeaconerLaunch(const OVSharedSettings& sharedSettings, OVCheckinManager::Services services) {
  const OVSettings& settings = sharedSettings;
  const std::filesystem::path registrationFile = OVRegistrationModel::registrationFile(settings);
  const bool enrolled = isEnrolled(registrationFile);
  if (enrolled) OVLog::log(OVLogLevelDebug, "Beaconer starts!!!");
  OVLaunchLock launchLock(settings);
  OVError lockError;
  if (!launchLock.take(&lockError)) {
    // Whatever started this launch (a marker, a runner's answer) stays where it is, and starts
    // the next one.
    OVLog::log(OVLogLevelWarning, "This launch of Beaconer ends without doing anything: %@",
               lockError.description);
    return 0;
  }
  if (!enrolled) return endLaunchWithoutRegistration(settings);
  removeAbandonedStagedCopies(settings);
  auto device = std::make_shared<const OVDevice>(settings);
  std::shared_ptr<OVJobControl> jobControl = services.jobControl;
  std::shared_ptr<OVCheckinManager> manager =
      OVCheckinManager::initWithDeviceInfo(device, sharedSettings, std::move(services));
  if (!manager) {
    OVLog::log(OVLogLevelError, "Beaconer failed to start");
    OVRunnerAnswers answers(settings);
    rejectUnusableRunnerOutput(answers);
    return 0;
  }
  // The crypto library's algorithms are checked only by a launch that exchanges anything with
  // the server (a check-in, an upload): most launches find nothing due and need none of them.
  manager->setFirstRequestPreparation([] { registerCryptoAlgorithms(); });

  countPackageRegistry(*manager->packageLedger());
  const std::shared_ptr<OVCheckinPolicy> policy = manager->checkinPolicy();
  const std::optional<OVPlistDictionary> marker = getForceCheckinInfo(settings);
  manager->setIsForcedByServer(ovu_isForcedByServer(marker));
  const bool force = marker.has_value();
  const OVPlistDate launchTime = std::chrono::system_clock::now();
  const bool sendCommands = commandResultWaiting(*manager);
  const bool onTime = isTimeToCheckIn(*manager, launchTime);
  OVLog::log(OVLogLevelDebug,
             "Beaconer: force - %@, on time - %@, send commands - %@, lastScheduledCheckIn = %@, "
             "forced by server - %@",
             int{force}, int{onTime}, int{sendCommands},
             ovu_dateDescription(policy ? policy->lastScheduledCheckinAt() : std::nullopt),
             int{manager->isForcedByServer()});
  // A launch that checks in saves its times with the conversation's save of the policy, so that
  // the record is written once; nothing waits on these times being on disk, and one that ends
  // before saving them only checks in again.
  const bool checksIn = force || onTime || sendCommands;
  if (checksIn) listPackageRegistry(settings, *manager->packageLedger());
  updateCheckinTime(*manager, launchTime, !checksIn);

  OVError uploadError;
  if (!uploadScriptResults(*manager, &uploadError)) {
    OVLog::log(OVLogLevelError, "Scripts result uploading error: %@", uploadError.description);
  }
  if (checksIn) {
    OVError checkinError;
    if (!manager->performCheckIn(force, onTime, sendCommands, &checkinError)) {
      OVLog::log(OVLogLevelError, "Check in error: %@", checkinError.description);
    }
    // A retire removed the record with the registration; it is not written back.
    if (policy && policy->hasUnsavedChanges() && isEnrolled(registrationFile)) (void)policy->save();
  }
  manager->session().invalidateAndCancel();

  if (policy && isEnrolled(registrationFile)) {
    ovu_resyncStartInterval(settings, jobControl, policy->syncInterval());
  }
  rejectUnusableRunnerOutput(manager->commandHandler().runnerAnswers());
  OVLog::log(OVLogLevelDebug, "Beaconer ends!!!");
  return 0;
}

int beaconerMain() {
  OVLog::setLogLevel(OVLogLevelPacket);
  std::vector<std::string> warnings;
  const OVSharedSettings settings =
      ovu_programSettings(ovu_currentSettingsEnvironment("Beaconer"), &warnings);
  ovu_configureLog(settings);
  for (const std::string& warning : warnings) OVLog::log(OVLogLevelWarning, "%@", warning);
  // The certificate hand-off to the runner is signed with the command signing key, read afresh
  // each time. The wrapper is copied into every object that signs, all of which end with the
  // launch, before `settings` does.
  OVCertificateWrapper wrapCertificate =
      [&settings](const OVPlistData& certificate) -> std::optional<std::string> {
    OVWrappedCertPtr wrapped =
        OVWrappedCert::wrappedCertificateWithCertificate(certificate, settings);
    return wrapped ? wrapped->plistData() : std::nullopt;
  };
  return runBeaconerLaunch(settings, {ovu_systemJobControl(settings), wrapCertificate, nullptr,
                                      ovu_sessionBusSignalEmitter()});
}
