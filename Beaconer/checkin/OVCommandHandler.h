#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVCommandRequestSaver.h"
#include "Beaconer/checkin/OVPackageRefusals.h"
#include "Beaconer/checkin/OVRunnerAnswers.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/runner/OVWrappedCommand.h"
#include "protocol/macos/MacosRoot.h"

// Work that runs on the check-in queue while the conversation goes on. It must return soon
// after `stop` is requested; false with *error when it failed.
using OVCheckinWork = std::function<bool(std::stop_token stop, OVError* error)>;

// A command answered at once: the result goes out with the next request while the command's
// real work runs on the check-in queue.
struct OVImmediateCommandResult {
  std::shared_ptr<const CommandResult> result;
  OVCheckinWork work;
};

// Every command result starts like this: the command's type and UUID, the device's serial
// number, platform type 5, and status 1 (success) or 2 (failure).
CommandResult_Builder ovu_commandResultBuilder(int32_t commandType, const std::string& commandUuid,
                                               bool success, const std::string& serialNumber);

// What Beaconer does with the one command a check-in answer may carry, and the results it
// reports for commands. The conversation asks first for an immediate result; without one it
// handles the command in line and reports either the failure or what prepareCommandResult()
// finds. The unregister command is the conversation's own.
//
// Inventory and install commands are carried out by the runner: the handler writes their
// command files (OVCommandRequestSaver) and turns the runner's answers into results, one
// result per request.
class OVCommandHandler {
 public:
  // A handler without the runner's files and packages: enough for immediate results.
  explicit OVCommandHandler(std::string serialNumber);
  OVCommandHandler(std::string serialNumber, OVCommandContext context);
  // The same with the serial number found when a result first needs it.
  OVCommandHandler(std::function<std::string()> serialNumber, OVCommandContext context);
  virtual ~OVCommandHandler();
  OVCommandHandler(const OVCommandHandler&) = delete;
  OVCommandHandler& operator=(const OVCommandHandler&) = delete;

  // The result to send at once, with the work to queue, for commands answered before their
  // work is done (install): nothing for the others, `response` left as it is. An install's
  // packages are taken (OVCommandRequestSaver::takeInstallCommand) before the result is given,
  // and `response` is let go (reset) first: an answer holds the whole of its parse, and the
  // parse of thousands of packages need not be held while the registry takes them.
  virtual std::optional<OVImmediateCommandResult> prepareImmediateResultFromResponse(
      std::shared_ptr<const MacOSCheckinResponse>& response);

  // Handles the answer's command in line. True for no command and for idle; the inventory
  // command writes its command file; an unknown type fails with protocol error 605 "Unknown
  // command with type (<type>)".
  [[nodiscard]] virtual bool handleCommandFromResponse(const MacOSCheckinResponse& response,
                                                       OVError* error);

  // The result built from the runner's waiting answers, or none. First, for each install
  // command whose packages ended before the runner (refused by the ledger where the request is
  // read, OVPackageLedger::decideCommand, or failed on their way, OVCommandRequestSaver), the
  // failure of those packages, as a failed runner install gives it, until the server took it
  // (OVPackageRefusals), whichever launch kept them. An inventory answer gives
  // its inventory; an install answer gives its outcomes to the ledger, posts one
  // notification per package and gives a result only when a package failed. Answers that
  // cannot be read or fail their signature are moved to the rejected folder. The answers that
  // back the result stay staged until resultDelivered().
  virtual std::shared_ptr<const CommandResult> prepareCommandResult();
  // The server accepted the last result prepareCommandResult() gave.
  virtual void resultDelivered();
  // Whether a refusal, a runner answer or a package an earlier launch left on its way waits to
  // be reported.
  bool hasWaitingResults() const;
  // Whether packages that ended before the runner wait to be reported.
  bool hasWaitingRefusals() const;
  // Whether an earlier launch took packages from an install command and ended before they
  // reached the runner or their failure was kept for its report (OVPackageNotes): the
  // conversation gives them up and reports them.
  bool hasPackagesLeftOnTheirWay() const;

  // Gives up the packages still "InProgress" for which no answer will come
  // (OVPackageLedger::expire), with the failed notification and a line saying why; a command
  // file in the root runner input folder or a waiting or staged runner answer that names a
  // package keeps it waiting. The partial files of downloads that ended with an earlier launch
  // are removed. Then every package an earlier launch took from an install command and left
  // without a kept report (OVPackageNotes), now given up, is kept for its report under that
  // command, so that a kill on the way to the runner never leaves the server waiting.
  void expireStalledPackages(std::chrono::seconds limit);

  std::shared_ptr<const CommandResult> prepareImmediateCommandResult(
      bool success, int32_t commandType, const std::string& commandUuid) const;

  // A failure result for the answer's command.
  std::shared_ptr<const CommandResult> prepareErrorCommandResultFromResponse(
      const MacOSCheckinResponse& response) const;

  // Type 3: status 1 with the runner's applications (app type 0, installed app type 0) and
  // then the ledger's installed packages (app type 2, installed app type 3); status 2 without
  // payload when the runner listed nothing usable (`items` empty or missing).
  std::shared_ptr<const CommandResult> prepareInventoryCommandResult(
      const std::optional<std::vector<OVWrappedInventoryItem>>& items,
      const std::string& commandUuid) const;
  // Type 22, status 2, one item of status 9 per failed bundle identifier; none for an empty
  // list.
  std::shared_ptr<const CommandResult> prepareAppStatusCommandResult(
      const std::vector<std::string>& failedBundleIDs, const std::string& commandUuid) const;

  const std::string& serialNumber() const;
  OVRunnerAnswers& runnerAnswers() { return answers_; }
  const std::shared_ptr<OVCommandRequestSaver>& saver() const { return saver_; }

 private:
  // The bundle identifiers that a command file the runner has yet to take, or an answer of
  // the runner yet to be read, names.
  std::set<std::string> packagesAnAnswerMayStillComeFor() const;
  // Applies an install answer; gives the bundle identifiers that failed, or nothing when an
  // outcome could not be recorded (the answer is then kept for the next launch).
  std::optional<std::vector<std::string>> applyInstallResults(
      const std::string& commandUuid, const std::vector<OVWrappedResultInstallItem>& items);
  void giveUpStalledPackages(std::chrono::seconds limit);
  void keepFailuresOfEarlierLaunches();

  std::function<std::string()> serialNumberSource_;
  mutable std::once_flag serialNumberFound_;
  mutable std::string serialNumber_;
  std::shared_ptr<OVCommandRequestSaver> saver_;
  // The saver's, which the handler shares rather than copies.
  const OVCommandContext& context_;
  OVRunnerAnswers answers_;
  // The packages of install commands that ended before the runner, this launch's and earlier
  // ones', whose report the server has not taken yet; shared with the check-in queue's work.
  std::shared_ptr<OVPackageRefusals> refusals_;
  // The refusal the last result prepareCommandResult() gave reports, as it was then.
  std::optional<OVPackageRefusals::Refusal> pendingRefusal_;
};
