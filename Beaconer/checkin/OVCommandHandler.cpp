#include "Beaconer/checkin/OVCommandHandler.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "foundation/log/OVLog.h"
#include "foundation/net/OVDownloadManager.h"
#include "foundation/net/OVProtobufClient.h"
#include "foundation/runner/OVRunnerFileNames.h"
#include "foundation/storage/OVApplicationData.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRunnerAppType = 0;
constexpr int32_t kPackageAppType = 2;
constexpr int32_t kRunnerInstalledAppType = 0;
constexpr int32_t kPackageInstalledAppType = 3;
constexpr int32_t kAppStatusInstallFailed = 9;

OVCommandContext completed(OVCommandContext context) {
  if (!context.ledger) context.ledger = std::make_shared<OVPackageLedger>(context.settings);
  if (!context.notifications)
    context.notifications = std::make_shared<OVPackageNotifications>(nullptr);
  if (!context.downloads) {
    context.downloads = std::make_shared<OVDownloadManager>(
        OVDownloadManager::Options::fromSettings(context.settings, nullptr));
  }
  return context;
}

std::shared_ptr<const App_AppIdentifier> appIdentifier(int32_t appType, const std::string& bundleID,
                                                       const std::optional<std::string>& version) {
  App_AppIdentifier_Builder identifier = App_AppIdentifier::builder();
  identifier.setAppType(appType).setBundleId(bundleID);
  if (version) identifier.setVersionId(*version);
  return identifier.build();
}

// Whether the server is told a command of this type succeeded before its work is done: an
// install may take long, and the server waits for its acknowledgement.
bool answeredAtOnce(int32_t number) {
  const std::optional<OVCommandType> type = ovu_commandType(number);
  if (!type) return false;
  switch (*type) {
    case OVCommandType::InstallApplication:
      return true;
    case OVCommandType::Idle:
    case OVCommandType::Inventory:
    case OVCommandType::Unregister:
    case OVCommandType::PushToken:
    case OVCommandType::ApplicationStatus:
      return false;
  }
  return false;
}

// Whether a command file or an answer of the runner of this type names packages still on their
// way to the runner or back.
bool namesPackagesOnTheirWay(std::optional<OVWrappedCommandType> type) {
  if (!type) return false;
  switch (*type) {
    case OVWrappedCommandTypeInstall:
      return true;
    case OVWrappedCommandTypeCertificate:
    case OVWrappedCommandTypeInventory:
      return false;
  }
  return false;
}

// Why a package noted as taken failed, when no reason was noted: the launch that took it ended
// on its way, and the ledger gave it up.
constexpr const char* kEndedOnItsWay =
    "no download or runner was working on it any more: the launch that took it in hand ended "
    "before it reached the runner";

// Keeps the packages of the command `uuid` that ended before the runner for their report: on
// disk where it can, else in memory for this launch, which the line says. Their notes say so
// only once it is on disk, so that a later launch reports what a kill would lose.
void keepFailures(OVPackageRefusals& refusals, OVPackageNotes& notes, const std::string& uuid,
                  std::vector<std::string> bundleIDs) {
  if (bundleIDs.empty()) return;
  const size_t count = bundleIDs.size();
  OVError error;
  if (refusals.add({uuid, bundleIDs}, &error)) {
    notes.kept(bundleIDs, kEndedOnItsWay);
    return;
  }
  OVLog::log(OVLogLevelError,
             "The failure of %@ packages of the command %@ cannot be kept on disk (%@): it is "
             "reported to the server by this launch only",
             count, uuid, error);
}

// Saves the command's file for the runner and keeps what failed on its way for its report.
bool saveAndKeepFailures(OVCommandRequestSaver& saver, OVPackageRefusals& refusals,
                         const CommandRequest& request, std::stop_token stop, OVError* error) {
  std::vector<std::string> failed;
  const bool saved = saver.saveCommandRequest(request, stop, error, &failed);
  keepFailures(refusals, *saver.context().notes, request.command()->commandUuid(),
               std::move(failed));
  return saved;
}

}  // namespace

CommandResult_Builder ovu_commandResultBuilder(int32_t commandType, const std::string& commandUuid,
                                               bool success, const std::string& serialNumber) {
  CommandResult_Builder builder = CommandResult::builder();
  builder.setCommand(Command::builder().setType(commandType).setCommandUuid(commandUuid).build())
      .setClientDeviceIdentifier(serialNumber)
      .setPlatformType(kOVPlatformTypeThisClient)
      .setStatus(success ? kOVCommandResultSuccess : kOVCommandResultFailure);
  return builder;
}

OVCommandHandler::OVCommandHandler(std::string serialNumber)
    : OVCommandHandler(std::move(serialNumber), OVCommandContext{}) {}

OVCommandHandler::OVCommandHandler(std::string serialNumber, OVCommandContext context)
    : OVCommandHandler([serialNumber = std::move(serialNumber)] { return serialNumber; },
                       std::move(context)) {}

OVCommandHandler::OVCommandHandler(std::function<std::string()> serialNumber,
                                   OVCommandContext context)
    : serialNumberSource_(std::move(serialNumber)),
      saver_(std::make_shared<OVCommandRequestSaver>(completed(std::move(context)))),
      context_(saver_->context()),
      answers_(context_.settings),
      refusals_(std::make_shared<OVPackageRefusals>(context_.settings)) {}

const std::string& OVCommandHandler::serialNumber() const {
  std::call_once(serialNumberFound_, [this] {
    if (serialNumberSource_) serialNumber_ = serialNumberSource_();
  });
  return serialNumber_;
}

OVCommandHandler::~OVCommandHandler() = default;

std::optional<OVImmediateCommandResult> OVCommandHandler::prepareImmediateResultFromResponse(
    std::shared_ptr<const MacOSCheckinResponse>& response) {
  if (!response->hasCommandRequest()) return std::nullopt;
  std::shared_ptr<const CommandRequest> request = response->commandRequest();
  const int32_t type = request->command()->type();
  if (!answeredAtOnce(type)) return std::nullopt;
  const std::string uuid = request->command()->commandUuid();
  OVLog::log(OVLogLevelInfo,
             "The Install Application command has been received. Prepare immediate command result "
             "for the command");
  response.reset();
  // On record before the server hears the command was taken: a launch killed once it was told
  // leaves packages the next conversation gives up rather than none at all.
  keepFailures(*refusals_, *context_.notes, uuid, saver_->takeInstallCommand(request));
  std::shared_ptr<OVCommandRequestSaver> saver = saver_;
  std::shared_ptr<OVPackageRefusals> refusals = refusals_;
  return OVImmediateCommandResult{prepareImmediateCommandResult(true, type, uuid),
                                  [saver, refusals, request](std::stop_token stop, OVError* error) {
                                    return saveAndKeepFailures(*saver, *refusals, *request, stop,
                                                               error);
                                  }};
}

bool OVCommandHandler::handleCommandFromResponse(const MacOSCheckinResponse& response,
                                                 OVError* error) {
  if (!response.hasCommandRequest()) return true;
  const int32_t number = response.commandRequest()->command()->type();
  if (const std::optional<OVCommandType> type = ovu_commandType(number)) {
    switch (*type) {
      case OVCommandType::Idle:
        return true;
      case OVCommandType::Inventory:
        OVLog::log(OVLogLevelInfo, "The ApplicationInventory command has been received");
        [[fallthrough]];
      case OVCommandType::InstallApplication:
        return saveAndKeepFailures(*saver_, *refusals_, *response.commandRequest(),
                                   std::stop_token(), error);
      // Types the client sends, or answers elsewhere in the conversation, never carried out here.
      case OVCommandType::Unregister:
      case OVCommandType::PushToken:
      case OVCommandType::ApplicationStatus:
        break;
    }
  }
  ovu_setError(error, kOVProtocolErrorDomain, kOVProtocolErrorUnexpectedAnswer,
               "Unknown command with type (" + std::to_string(number) + ")");
  return false;
}

std::shared_ptr<const CommandResult> OVCommandHandler::prepareCommandResult() {
  const std::optional<OVPackageRefusals::Refusal> refusal = refusals_->front();
  pendingRefusal_ = refusal;
  if (refusal) {
    OVLog::log(OVLogLevelInfo,
               "Prepare command result for APPLICATION_STATUS command with a list of packages "
               "that cannot be installed");
    return prepareAppStatusCommandResult(refusal->bundleIDs, refusal->commandUuid);
  }
  const OVSettings& settings = context_.settings;
  while (std::optional<fs::path> file = answers_.nextAnswer()) {
    const std::string uuid = ovu_commandUuidFromFileName(*file).value_or("");
    OVWrappedCommandPtr answer = OVWrappedCommand::wrappedCommandWithPlistFile(*file);
    const std::optional<OVWrappedCommandType> type =
        ovu_wrappedCommandType(answer ? answer->getCommandType(settings) : 0);
    if (type) {
      switch (*type) {
        case OVWrappedCommandTypeInventory:
          OVLog::log(OVLogLevelInfo, "Prepare command result for APPLICATION_INVENTORY command");
          answers_.markPending(*file);
          return prepareInventoryCommandResult(answer->getAllInventoryItems(settings), uuid);
        case OVWrappedCommandTypeInstall: {
          std::optional<std::vector<OVWrappedResultInstallItem>> items =
              answer->getAllInstallItemsResults(settings);
          if (!items) {
            OVLog::log(
                OVLogLevelError,
                "prepareCommandResult: failed to get installed items from Install Application "
                "result file");
          }
          const std::optional<std::vector<std::string>> applied =
              applyInstallResults(uuid, items.value_or(std::vector<OVWrappedResultInstallItem>{}));
          if (!applied) {
            // Staged, the answer is read again by the next launch, which records what this one
            // could not.
            OVLog::log(OVLogLevelError,
                       "The outcome of the runner's answer %@ cannot be recorded; the answer is "
                       "kept for the next launch",
                       *file);
            return nullptr;
          }
          const std::vector<std::string>& failed = *applied;
          if (!failed.empty()) {
            // One request carries one result: the failures of later answers wait for the next
            // request instead of taking this one's place.
            OVLog::log(
                OVLogLevelInfo,
                "Prepare command result for APPLICATION_STATUS command with a list of failed "
                "installs");
            answers_.markPending(*file);
            return prepareAppStatusCommandResult(failed, uuid);
          }
          answers_.remove(*file);
          continue;
        }
        // No command Beaconer hands the runner is of this type: its answer is rejected.
        case OVWrappedCommandTypeCertificate:
          break;
      }
    }
    answers_.reject(*file, "root");
  }
  return nullptr;
}

void OVCommandHandler::resultDelivered() {
  if (pendingRefusal_) {
    refusals_->taken(*pendingRefusal_);
    pendingRefusal_.reset();
    return;
  }
  answers_.pendingDelivered();
}

bool OVCommandHandler::hasWaitingResults() const {
  return hasWaitingRefusals() || answers_.hasWaitingAnswers() || hasPackagesLeftOnTheirWay();
}

bool OVCommandHandler::hasPackagesLeftOnTheirWay() const {
  // Only a package in progress or given up can be one: without either, as the snapshot tells, a
  // launch with nothing due reads no note.
  if (context_.ledger->inProgress().empty() &&
      context_.ledger->holdsAny(OVPackageState::Error) == false) {
    return false;
  }
  for (const OVPackageNotes::Note& note : context_.notes->all()) {
    if (note.stage == OVPackageNotes::Stage::Reported) continue;
    switch (context_.ledger->state(note.bundleID)) {
      case OVPackageState::Error:
        return true;
      case OVPackageState::InProgress: {
        // Never handed over: the launch that took it ended, as none runs beside this one.
        const std::optional<OVPackageLedger::Times> times =
            context_.ledger->handoffTimes(note.bundleID);
        if (times && times->takenInHand && !times->handedOver) return true;
        break;
      }
      case OVPackageState::Installed:
      case OVPackageState::Invalid:
        break;
    }
  }
  return false;
}

bool OVCommandHandler::hasWaitingRefusals() const { return !refusals_->empty(); }

std::optional<std::vector<std::string>> OVCommandHandler::applyInstallResults(
    const std::string& commandUuid, const std::vector<OVWrappedResultInstallItem>& items) {
  std::vector<std::string> failed;
  bool recorded = true;
  for (const OVWrappedResultInstallItem& item : items) {
    const char* notification = nullptr;
    if (item.result) {
      OVLog::log(OVLogLevelInfo,
                 "The application with bundle id %@ has been installed successfully!",
                 item.ovpFileBundleId);
      notification = kOVPackageInstallationFinishedSignal;
    } else {
      OVLog::log(OVLogLevelError, "The installation of the application with bundle id %@ failed!",
                 item.ovpFileBundleId);
      failed.push_back(item.ovpFileBundleId);
      notification = kOVPackageInstallationFailedSignal;
    }
    // Noted before the ledger has the outcome, so that no later launch takes a failure the
    // answer reports for one that a killed launch left unreported.
    context_.notes->answered(commandUuid, item.ovpFileBundleId, item.result);
    const OVPackageLedger::Answer answer =
        context_.ledger->answer(item.ovpFileBundleId, item.result);
    recorded = recorded && answer.recorded;
    // A package the ledger does not know is announced with an empty name.
    context_.notifications->post(notification, answer.name, item.ovpFileBundleId);
  }
  if (!recorded) return std::nullopt;
  return failed;
}

void OVCommandHandler::expireStalledPackages(std::chrono::seconds limit) {
  // Called before this launch downloads anything, so every partial file is an earlier one's.
  if (const size_t removed = OVDownloadManager::removePartialDownloads(
          getPackageCacheDirectoryURL(context_.settings))) {
    OVLog::log(OVLogLevelInfo, "Removed %@ partial downloads of an earlier launch", removed);
  }
  // Found without reading every record: a check-in beside a registry of many packages costs
  // what one beside an empty registry does.
  if (!context_.ledger->inProgress().empty()) giveUpStalledPackages(limit);
  keepFailuresOfEarlierLaunches();
}

void OVCommandHandler::keepFailuresOfEarlierLaunches() {
  std::map<std::string, std::vector<std::string>> byCommand;
  for (const OVPackageNotes::Note& note : context_.notes->all()) {
    if (note.stage == OVPackageNotes::Stage::Reported ||
        context_.ledger->state(note.bundleID) != OVPackageState::Error) {
      continue;
    }
    byCommand[note.commandUuid].push_back(note.bundleID);
  }
  for (auto& [uuid, bundleIDs] : byCommand) {
    OVLog::log(OVLogLevelError,
               "The %@ packages of the Install Application command %@ ended before the runner "
               "while an earlier launch had them in hand; they are reported failed to the server",
               bundleIDs.size(), uuid);
    keepFailures(*refusals_, *context_.notes, uuid, std::move(bundleIDs));
  }
}

void OVCommandHandler::giveUpStalledPackages(std::chrono::seconds limit) {
  for (const OVPackageLedger::GivenUp& package :
       context_.ledger->expire(packagesAnAnswerMayStillComeFor(), limit)) {
    if (package.waitUnrecorded) {
      OVLog::log(OVLogLevelError,
                 "The package %@ was not installed: how long it has waited for the runner cannot "
                 "be recorded",
                 package.bundleID);
    } else {
      OVLog::log(OVLogLevelError,
                 "The package %@ was not installed: no download or runner is working on it any "
                 "more",
                 package.bundleID);
    }
    context_.notifications->post(kOVPackageInstallationFailedSignal, package.name,
                                 package.bundleID);
  }
}

std::set<std::string> OVCommandHandler::packagesAnAnswerMayStillComeFor() const {
  std::set<std::string> awaited;
  // Command files the runner has not taken yet.
  const fs::path input = getScriptsInputDirectoryURL(context_.settings, "root", std::nullopt);
  std::error_code error;
  for (fs::directory_iterator walk(input, error), end; !error && walk != end;
       walk.increment(error)) {
    std::error_code ignored;
    if (!OVRunnerAnswers::isCommandFile(walk->path()) ||
        walk->symlink_status(ignored).type() != fs::file_type::regular) {
      continue;
    }
    OVWrappedCommandPtr command = OVWrappedCommand::wrappedCommandWithPlistFile(walk->path());
    if (!command ||
        !namesPackagesOnTheirWay(ovu_wrappedCommandType(command->getSafeCommandType()))) {
      continue;
    }
    for (const OVWrappedCommandInstallItem& item :
         command->getAllInstallItems(context_.settings)
             .value_or(std::vector<OVWrappedCommandInstallItem>{})) {
      awaited.insert(item.ovpFileBundleId);
    }
  }
  // Answers of the runner that this conversation has yet to read.
  for (const fs::path& file : answers_.waitingAnswers()) {
    OVWrappedCommandPtr answer = OVWrappedCommand::wrappedCommandWithPlistFile(file);
    if (!answer || !namesPackagesOnTheirWay(
                       ovu_wrappedCommandType(answer->getCommandType(context_.settings)))) {
      continue;
    }
    for (const OVWrappedResultInstallItem& item :
         answer->getAllInstallItemsResults(context_.settings)
             .value_or(std::vector<OVWrappedResultInstallItem>{})) {
      awaited.insert(item.ovpFileBundleId);
    }
  }
  return awaited;
}

std::shared_ptr<const CommandResult> OVCommandHandler::prepareImmediateCommandResult(
    bool success, int32_t commandType, const std::string& commandUuid) const {
  return ovu_commandResultBuilder(commandType, commandUuid, success, serialNumber()).build();
}

std::shared_ptr<const CommandResult> OVCommandHandler::prepareErrorCommandResultFromResponse(
    const MacOSCheckinResponse& response) const {
  const std::shared_ptr<const Command>& command = response.commandRequest()->command();
  return prepareImmediateCommandResult(false, command->type(), command->commandUuid());
}

std::shared_ptr<const CommandResult> OVCommandHandler::prepareInventoryCommandResult(
    const std::optional<std::vector<OVWrappedInventoryItem>>& items,
    const std::string& commandUuid) const {
  // An application without a bundle identifier identifies nothing and is left out.
  std::vector<OVWrappedInventoryItem> usable;
  for (const OVWrappedInventoryItem& item : items.value_or(std::vector<OVWrappedInventoryItem>{})) {
    if (!item.bundleID.empty()) usable.push_back(item);
  }
  if (usable.empty()) {
    return prepareImmediateCommandResult(false, kOVCommandTypeInventory, commandUuid);
  }
  ApplicationInventoryResult_Builder inventory = ApplicationInventoryResult::builder();
  for (const OVWrappedInventoryItem& item : usable) {
    inventory.addInstalledApps(
        ApplicationInformation::builder()
            .setIdentifier(appIdentifier(kRunnerAppType, item.bundleID, item.version))
            .setName(item.name)
            .setInstalledAppType(kRunnerInstalledAppType)
            .build());
  }
  const std::vector<OVPackageIdentity> installed = context_.ledger->installed();
  OVLog::log(OVLogLevelDebug,
             "There are %@ apps added in response of Inventory command from PackageInfo.plist",
             installed.size());
  for (const OVPackageIdentity& package : installed) {
    inventory.addInstalledApps(
        ApplicationInformation::builder()
            .setIdentifier(appIdentifier(kPackageAppType, package.bundleID, package.version))
            .setName(package.name)
            .setInstalledAppType(kPackageInstalledAppType)
            .build());
  }
  CommandResult_Builder result =
      ovu_commandResultBuilder(kOVCommandTypeInventory, commandUuid, true, serialNumber());
  result.setExtension(ApplicationInventoryResult::result(), inventory.build());
  return result.build();
}

std::shared_ptr<const CommandResult> OVCommandHandler::prepareAppStatusCommandResult(
    const std::vector<std::string>& failedBundleIDs, const std::string& commandUuid) const {
  if (failedBundleIDs.empty()) {
    OVLog::log(OVLogLevelError, "prepareAppStatusCommandResult: nothing to send");
    return nullptr;
  }
  AppStatusResult_Builder status = AppStatusResult::builder();
  for (const std::string& bundleID : failedBundleIDs) {
    status.addAppStatusItems(
        AppStatusItem::builder()
            .setIdentifier(appIdentifier(kPackageAppType, bundleID, std::nullopt))
            .setStatus(kAppStatusInstallFailed)
            .build());
  }
  CommandResult_Builder result =
      ovu_commandResultBuilder(kOVCommandTypeApplicationStatus, commandUuid, false, serialNumber());
  result.setExtension(AppStatusResult::result(), status.build());
  return result.build();
}
