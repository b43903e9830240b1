/*
 * Gathers the state of the agent from its stores into one OVBeaconerStatus. ovu_beaconerStatus
 * starts from the struct's defaults and hands it to five readers in turn; they share nothing but
 * that struct and its `damaged` list. A store that cannot be read adds a sentence to `damaged`,
 * and the readers after it still run. The package reader draws on three stores, because whether a
 * failure was reported depends on the refusal outbox and the notes as well as on the ledger.
 */
#include "Beaconer/status/OVBeaconerStatus.h"

#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "Beaconer/checkin/OVCheckinPolicy.h"
#include "Beaconer/checkin/OVPackageNotes.h"
#include "Beaconer/checkin/OVPackageRefusals.h"
#include "Beaconer/checkin/OVRunnerAnswers.h"
#include "Beaconer/launch/OVLaunchSchedule.h"
#include "Beaconer/launch/OVScriptResultUpload.h"
#include "Beaconer/packages/OVPackageLedger.h"
#include "foundation/base/OVURL.h"
#include "foundation/crypto/OVCommandSigningKey.h"
#include "foundation/jobs/OVJobNames.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVForceCheckinMarker.h"
#include "foundation/storage/OVRegistrationModel.h"

namespace {

// An empty path counts as absent and is not passed on to ovu_fileStatus.
bool isThere(const std::filesystem::path& file) {
  return !file.empty() && ovu_fileStatus(file).has_value();
}

// Three cases leave `enrolled` false: no file, a file that cannot be read, and a record without a
// check-in URL. Only the second is damage.
void readRegistration(const OVSettings& settings, OVBeaconerStatus& status) {
  const std::filesystem::path file = OVRegistrationModel::registrationFile(settings);
  // Without this test a computer that was never enrolled would be listed as having a damaged
  // record.
  if (!isThere(file)) return;
  OVError error;
  const std::shared_ptr<OVRegistrationModel> record =
      OVRegistrationModel::initFromFile(settings, &error);
  if (!record) {
    status.damaged.push_back(file.string() + " cannot be read as a registration record (" +
                             error.description + ")");
    return;
  }
  if (!record->checkinURL()) return;
  status.enrolled = true;
  // Shortened here rather than in the reports, so the text and the JSON form both get the version
  // fit for logs.
  status.server = ovu_URLForLog(record->checkinURL()->absoluteString());
}

void readSchedule(const OVSettings& settings, OVPlistDate now, OVBeaconerStatus& status) {
  // Set before the policy is looked at, because a missing policy returns early below and the
  // marker counts even then.
  status.checkInAskedFor = isThere(ovu_forceCheckinFileURL(settings));
  const std::filesystem::path file = OVCheckinPolicy::fileURL(settings);
  std::shared_ptr<OVCheckinPolicy> policy;
  if (isThere(file)) {
    // The reason for a failed read is not asked for: the sentence below tells what follows from it
    // instead.
    policy = OVCheckinPolicy::initFromFile(settings, nullptr);
    if (!policy) {
      status.damaged.push_back(file.string() +
                               " cannot be read as the check-in policy: the next launch checks "
                               "in and writes it anew");
    }
  }
  // A missing and an unreadable policy both end here, but only the unreadable one has added to
  // `damaged`. The times stay empty, so the text form says that a check-in is due at the next
  // launch.
  if (!policy) {
    status.syncIntervalMinutes = OVCheckinPolicy::kDefaultSyncInterval;
    return;
  }
  status.syncIntervalMinutes = policy->syncInterval();
  status.lastCheckIn = policy->lastConversationEndedAt();
  status.lastCheckInError = policy->lastConversationError();
  status.lastLaunch = policy->lastCheckinAt();
  const std::optional<OVPlistDate>& last = policy->lastScheduledCheckinAt();
  const std::optional<std::chrono::seconds> interval =
      ovu_syncIntervalSeconds(policy->syncInterval());
  // With a last scheduled check-in at 10:00 and an interval of 60 minutes, a status at 10:20 gives
  // 11:00. Once the check-in is due, or when there is no last one or no usable interval,
  // `nextCheckIn` stays empty.
  if (last && interval && !ovu_isCheckinDue(last, policy->syncInterval(), now)) {
    status.nextCheckIn = *last + *interval;
  }
}

// Fills only what both lists need. `reported` keeps its default of true and the times and the
// reason stay empty until readPackages sets them.
OVBeaconerStatus::Package packageOf(const OVPackageInfo& record) {
  OVBeaconerStatus::Package package;
  package.bundleID = record.bundleID();
  package.name = record.name();
  package.version = record.version();
  return package;
}

// The notes of the packages by bundle identifier; a damaged or unreadable record is named.
std::map<std::string, OVPackageNotes::Note> readNotes(const OVSettings& settings,
                                                      OVBeaconerStatus& status) {
  std::map<std::string, OVPackageNotes::Note> byPackage;
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  OVError error;
  const std::optional<OVPackageNotes::Contents> contents =
      OVPackageNotes::read(settings, &failure, &error);
  const std::filesystem::path file = OVPackageNotes::plistURL(settings);
  if (!contents) {
    status.damaged.push_back(
        file.string() +
        (failure == OVStoredFileFailure::Damaged ? " is damaged (" : " cannot be read (") +
        error.description + "): why packages failed is not known");
    return byPackage;
  }
  // Damage can come along with usable contents: the notes that were read are still returned below.
  if (contents->damage) {
    status.damaged.push_back(file.string() + " is damaged (" + *contents->damage +
                             "): only the notes that check out in it are known");
  }
  // Should two notes name the same package, the later one replaces the earlier.
  for (const OVPackageNotes::Note& note : contents->notes) byPackage[note.bundleID] = note;
  return byPackage;
}

void readPackages(const OVSettings& settings, OVBeaconerStatus& status) {
  // Every package named by a refusal in the outbox. One refusal may name several: with one for A
  // and B and another for C, two reports wait but three packages are unreported.
  std::set<std::string> unreported;
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  OVError error;
  const std::optional<OVPackageRefusals::Contents> outbox =
      OVPackageRefusals::read(settings, &failure, &error);
  const std::filesystem::path outboxFile = OVPackageRefusals::plistURL(settings);
  if (!outbox) {
    // `unreported` stays empty in this case, so `reported` below rests on the notes alone.
    status.damaged.push_back(
        outboxFile.string() +
        (failure == OVStoredFileFailure::Damaged ? " is damaged (" : " cannot be read (") +
        error.description + "): the package failures it holds are not known");
  } else {
    status.packageReportsWaiting = outbox->refusals.size();
    for (const OVPackageRefusals::Refusal& refusal : outbox->refusals) {
      unreported.insert(refusal.bundleIDs.begin(), refusal.bundleIDs.end());
    }
    if (outbox->damage) {
      status.damaged.push_back(outboxFile.string() + " is damaged (" + *outbox->damage +
                               "): only the package failures that check out in it are known");
    }
  }

  const std::map<std::string, OVPackageNotes::Note> notes = readNotes(settings, status);
  // Opened with openToRead, since gathering the status must leave the ledger as it was.
  const std::unique_ptr<OVPackageLedger> ledger = OVPackageLedger::openToRead(settings);
  for (const OVPackageInfoPtr& record : ledger->records()) {
    // Packages in other states are not listed; they show only in `packageCount`.
    const OVPackageState state = record->state();
    if (state == OVPackageState::InProgress) {
      OVBeaconerStatus::Package package = packageOf(*record);
      if (const std::optional<OVPackageLedger::Times> times =
              ledger->handoffTimes(record->bundleID())) {
        package.takenInHand = times->takenInHand;
        package.handedOver = times->handedOver;
      }
      status.inProgress.push_back(std::move(package));
    } else if (state == OVPackageState::Error) {
      OVBeaconerStatus::Package package = packageOf(*record);
      package.reported = unreported.count(record->bundleID()) == 0;
      // `reported` stays true only if no refusal in the outbox names the package and its note, if
      // it has one, is at the Reported stage.
      if (const auto note = notes.find(record->bundleID()); note != notes.end()) {
        // Not kept for the server yet: the next conversation puts it in the outbox.
        if (note->second.stage != OVPackageNotes::Stage::Reported) package.reported = false;
        // An empty reason is left out, so the text form prints no bare "Why:" line and the JSON
        // gives null.
        if (!note->second.reason.empty()) package.reason = note->second.reason;
      }
      status.failed.push_back(std::move(package));
    }
  }
  status.packageCount = ledger->packageCount();
  status.logFolder = getClientDataDirectoryURL(settings);
  for (std::string& finding : ledger->findings()) status.damaged.push_back(std::move(finding));
}

// Counts the files directly in `folder`, without going into subfolders. The error code keeps the
// walk from throwing: a folder that is missing or cannot be opened counts 0, and an error midway
// ends the walk with the count so far.
size_t scriptResultsIn(const std::filesystem::path& folder) {
  size_t count = 0;
  if (folder.empty()) return count;
  std::error_code error;
  for (std::filesystem::directory_iterator walk(folder, error), end; !error && walk != end;
       walk.increment(error)) {
    if (OVScriptResultUpload::isScriptResultFile(walk->path())) ++count;
  }
  return count;
}

// Adds up four folders, two for each owner: with 2 and 1 results for "user" and 0 and 1 for
// "root", 4 wait.
void readWaitingResults(const OVSettings& settings, OVBeaconerStatus& status) {
  status.runnerAnswersWaiting = OVRunnerAnswers(settings).waitingAnswers().size();
  for (const char* owner : {"user", "root"}) {
    status.scriptResultsWaiting +=
        scriptResultsIn(getScriptsOutputDirectoryURL(settings, owner, std::nullopt)) +
        scriptResultsIn(getScriptsOutputDirectoryURL(settings, owner, "tmp"));
  }
}

void readRunner(const OVSettings& settings, OVBeaconerStatus& status) {
  status.runnerJobFile = ovu_runnerJobFile(settings);
  // This says that the job's file exists, not that the job is loaded or running.
  status.runnerJobInstalled = isThere(status.runnerJobFile);
  status.signingKeyFile = settings.commandSigningKeyFile;
  OVError error;
  // The key that was read is dropped; only the failure is kept, and an empty `signingKeyProblem`
  // means that the key could be read.
  if (!ovu_readCommandSigningKey(settings, &error)) status.signingKeyProblem = error.description;
}

}  // namespace

// The order of the readers sets the order of `damaged`: registration, policy, outbox, notes, then
// the ledger's findings. `now` comes from the caller, so one moment decides whether a check-in is
// due.
OVBeaconerStatus ovu_beaconerStatus(const OVSettings& settings, OVPlistDate now) {
  OVBeaconerStatus status;
  readRegistration(settings, status);
  readSchedule(settings, now, status);
  readPackages(settings, status);
  readWaitingResults(settings, status);
  readRunner(settings, status);
  return status;
}
