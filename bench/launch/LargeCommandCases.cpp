// One install command naming 1,000 and 10,000 packages, each reaching Beaconer while 1,000 other
// packages are in progress, and the same 10,000 sent again in a later launch (every package then
// in progress, so none is taken again): what a package named costs must not grow with the
// command, nor with a second sending.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/launch/LaunchCases.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestZip.h"

namespace {

constexpr size_t kPending = 1000;
// A command of 10,000 packages is acknowledged this soon after it reaches Beaconer, and its launch
// peaks within this much resident memory.
constexpr double kAcknowledgedWithinSeconds = 0.5;
constexpr double kPeakWithinMiB = 40;

std::string commandUUID(size_t packages) { return "COMMAND-" + std::to_string(packages); }

// The packages of a command, each at a URL of its own (one download per URL) where nothing
// answers: the download fails at once, so that what a launch spends on a package is its taking,
// its failed download and its failure on record, never a transfer.
std::vector<CheckinAnswers::InstallApp> namedPackages(size_t packages) {
  std::vector<CheckinAnswers::InstallApp> apps;
  for (size_t i = 0; i < packages; ++i) {
    const std::string number = std::to_string(i);
    apps.push_back({"com.example.named" + number, "1.0", "Named " + number,
                    "https://127.0.0.1:1/packages/named" + number + ".zip",
                    ovTestSHA256Hex("named" + number)});
  }
  return apps;
}

// Taken from a command and handed to the runner, which has not answered yet.
void takeAndHandOver(const OVSettings& settings,
                     const std::vector<CheckinAnswers::InstallApp>& packages) {
  OVPackageLedger ledger(settings);
  std::vector<OVPackageIdentity> identities;
  std::vector<std::string> bundleIDs;
  for (const CheckinAnswers::InstallApp& package : packages) {
    identities.push_back({package.bundleID, package.version, package.name, package.signature});
    bundleIDs.push_back(package.bundleID);
  }
  for (const OVPackageLedger::Decision& decision : ledger.takeFromCommand(identities)) {
    if (decision.verdict != OVPackageLedger::Verdict::Taken) {
      throw std::runtime_error("the packages to keep in progress were not taken");
    }
  }
  if (!ledger.handOver(bundleIDs)) throw std::runtime_error("cannot hand over the packages");
}

}  // namespace

std::vector<Case> LaunchCases::largeCommandCases(const std::string& beaconer) {
  std::vector<Case> cases = {{"Beaconer, one exchange, 1000 in progress",
                              {beaconer},
                              [this] {
                                placeStore(pendingKept_);
                                force();
                              },
                              [this] { sentOnce(); }}};
  for (const LargeCommand& command : kLargeCommands) {
    cases.push_back({command.name,
                     {beaconer},
                     [this, command] {
                       placeStore(command.again ? takenKept_ : pendingKept_);
                       commandExchange_ = home_.server().checkinExchanges().size();
                       home_.server().enqueueCheckin(*largeCommand(command.packages));
                       force();
                     },
                     [this, command] {
                       acknowledgedAfter_[command.name].push_back(
                           command.again ? commandSkipped(command.packages)
                                         : commandTaken(command.packages));
                     }});
  }
  return cases;
}

std::shared_ptr<const MacOSCheckinResponse> LaunchCases::largeCommand(size_t packages) {
  std::shared_ptr<const MacOSCheckinResponse>& made = largeCommands_[packages];
  if (!made) {
    made = CheckinAnswers::install(commandUUID(packages), "hash-" + commandUUID(packages),
                                   namedPackages(packages));
  }
  return made;
}

// What a launch leaves once it moved the registry to the ledger's journal: 1,000 packages in
// progress, and the same once the command of 10,000 packages was taken too, as a later launch
// finds it.
void LaunchCases::writePendingStore() {
  forgetPackages();
  fs::create_directories(packageCache_);
  std::vector<CheckinAnswers::InstallApp> pending;
  for (size_t i = 0; i < kPending; ++i) {
    const std::string number = std::to_string(i);
    pending.push_back({"com.example.pending" + number, "1.0", "Pending " + number, "",
                       ovTestSHA256Hex("pending" + number)});
  }
  takeAndHandOver(settings_, pending);
  pendingKept_ = keepStore("pending");
  takeAndHandOver(settings_, namedPackages(kLargeCommands[1].packages));
  takenKept_ = keepStore("taken");
}

// The registry and its journal as they are now, copied aside; the snapshot is made again at
// each placing, for the files as they are then.
fs::path LaunchCases::keepStore(const std::string& name) {
  const fs::path kept = home_.path() / ("PackageStore-" + name);
  fs::remove_all(kept);
  fs::create_directories(kept);
  for (const fs::path& file : {registry_, journal_}) {
    if (fs::exists(file)) fs::copy_file(file, kept / file.filename());
  }
  return kept;
}

void LaunchCases::placeStore(const fs::path& kept) {
  forgetPackages();
  fs::create_directories(packageCache_);
  for (const fs::directory_entry& file : fs::directory_iterator(kept)) {
    fs::copy_file(file.path(), packageCache_ / file.path().filename());
  }
  (void)OVPackageLedger(settings_).packageCount();
  if (!fs::exists(snapshot_)) throw std::runtime_error("the kept package store has no snapshot");
}

// The command's result reached the server with the status that says it was taken. The command
// reached Beaconer in the answer to the check-in it was queued for, sent as soon as that request
// was whole.
double LaunchCases::acknowledged(const std::string& uuid) const {
  const std::vector<ManagementServer::CheckinExchange> received = home_.server().checkinExchanges();
  if (received.size() <= commandExchange_) {
    throw std::runtime_error("the command " + uuid + " was not asked for");
  }
  for (size_t i = std::max(exchanges_, commandExchange_ + 1); i < received.size(); ++i) {
    const std::shared_ptr<const MacOSCheckinRequest>& request = received[i].request;
    if (request && request->hasCommandResult() &&
        request->commandResult()->command()->commandUuid() == uuid &&
        request->commandResult()->status() == 1) {
      return std::chrono::duration<double>(received[i].received -
                                           received[commandExchange_].received)
          .count();
    }
  }
  throw std::runtime_error("the command " + uuid + " was not acknowledged");
}

// Every package named has its record, in the journal or the registry as the next launch reads
// them: each taken, then failed with its download; those in progress before are still.
double LaunchCases::commandTaken(size_t packages) {
  answered();
  const double after = acknowledged(commandUUID(packages));
  sent();
  const OVPackageLedger stored(settings_);
  if (stored.inProgress().size() != kPending || stored.packageCount() != kPending + packages) {
    throw std::runtime_error("a large command's packages are not all on record");
  }
  for (const CheckinAnswers::InstallApp& package : namedPackages(packages)) {
    if (stored.state(package.bundleID) != OVPackageState::Error) {
      throw std::runtime_error("the package " + package.bundleID + " was not taken and failed");
    }
  }
  return after;
}

// Sent again, the command finds every package it names in progress: it is acknowledged, and
// nothing is taken or handed to the runner a second time.
double LaunchCases::commandSkipped(size_t packages) {
  answered();
  const double after = acknowledged(commandUUID(packages));
  sent();
  if (OVPackageLedger(settings_).inProgress().size() != kPending + packages) {
    throw std::runtime_error("a command sent again changed the packages in progress");
  }
  if (fs::exists(runnerInput_ / ("command_" + commandUUID(packages) + ".plist"))) {
    throw std::runtime_error("a command sent again handed its packages over again");
  }
  return after;
}

namespace {

// What one package named costs in a launch: the launch less the same exchange with no command.
double perPackage(double launch, double exchange, size_t packages) {
  return (launch - exchange) / static_cast<double>(packages);
}

void printPerPackage(const char* unit, const std::vector<double>& figures, int decimals) {
  std::printf("  %s per package named: %.*f for 1000, %.*f for 10000, %.*f for 10000 again\n", unit,
              decimals, perPackage(figures[1], figures[0], 1000), decimals,
              perPackage(figures[2], figures[0], 10000), decimals,
              perPackage(figures[3], figures[0], 10000));
}

}  // namespace

void printLargeCommandGoals(const std::vector<Case>& cases) {
  std::vector<double> medians;
  for (int which = kPendingExchange; which <= kCommandAgain; ++which) {
    medians.push_back(cases[which].cpu);
  }
  printPerPackage("CPU (ms, medians)", medians, 3);
  std::vector<double> linear;
  std::vector<double> again;
  for (size_t round = 0; round < roundsOf(cases, kPendingExchange, kCommandAgain); ++round) {
    auto cpu = [&](int which) { return figureOf(cases[which].samples[round], Measure::Cpu); };
    const double exchange = cpu(kPendingExchange);
    const double large = perPackage(cpu(kCommand10000), exchange, 10000);
    linear.push_back(large / perPackage(cpu(kCommand1000), exchange, 1000));
    again.push_back(perPackage(cpu(kCommandAgain), exchange, 10000) / large);
  }
  printRoundRatios("CPU per package named, 10000 / 1000", linear, 1.2, true);
  printRoundRatios("CPU per package named, 10000 again / first time", again, 1.2, true);
}

namespace {

// The median round of a figure, with the lowest and highest, beside its goal when it has one.
// A goal on a time (`ofTime`) is judged only on a quiet machine, as every goal on time is (see
// GoalVerdict.h): a wall time moves with the machine's load more than any ratio of two.
void printRounds(const std::string& what, std::vector<double> rounds, bool ofTime,
                 std::optional<double> goal = std::nullopt) {
  if (rounds.empty()) throw std::runtime_error("no round measured " + what);
  std::sort(rounds.begin(), rounds.end());
  const double median = rounds[rounds.size() / 2];
  std::printf("  %-58s %6.2f   (", what.c_str(), median);
  if (goal) {
    std::printf("goal: at most %g, %s; ", *goal,
                ofTime ? timeGoalVerdict(median <= *goal) : goalVerdict(median <= *goal));
  }
  std::printf("rounds %.2f to %.2f)\n", rounds.front(), rounds.back());
}

}  // namespace

void LaunchCases::printLargeCommandLightness(const std::vector<Case>& cases) const {
  std::printf(
      "  large commands acknowledged after their arrival (wall time) and peaks; machine load "
      "%s\n",
      machineLoad().c_str());
  for (int which = kCommand1000; which <= kCommandAgain; ++which) {
    const LargeCommand& command = kLargeCommands[which - kCommand1000];
    const auto found = acknowledgedAfter_.find(command.name);
    std::vector<double> peaks;
    for (const Sample& sample : cases[which].samples) {
      peaks.push_back(figureOf(sample, Measure::Peak) / 1024.0);
    }
    const std::optional<double> acknowledgementGoal =
        command.packages >= 10000 ? std::optional(kAcknowledgedWithinSeconds) : std::nullopt;
    const std::optional<double> peakGoal =
        command.packages >= 10000 ? std::optional(kPeakWithinMiB) : std::nullopt;
    printRounds(std::string(command.name) + ", acknowledged after (s)",
                found == acknowledgedAfter_.end() ? std::vector<double>{} : found->second, true,
                acknowledgementGoal);
    printRounds(std::string(command.name) + ", peak (MiB)", peaks, false, peakGoal);
  }
}

void printLargeCommandInstructionGoals(const std::vector<double>& counts) {
  const std::vector<double> figures(counts.begin() + kPendingExchange,
                                    counts.begin() + kCommandAgain + 1);
  printPerPackage("instructions", figures, 0);
  const double large = perPackage(figures[2], figures[0], 10000);
  printRatio("instructions per package named, 10000 / 1000",
             large / perPackage(figures[1], figures[0], 1000), 1.2);
  printRatio("instructions per package named, 10000 again / first time",
             perPackage(figures[3], figures[0], 10000) / large, 1.2);
}
