// The cases of the launch benchmark: what each runs, what is put in place before each run and
// what must hold after it, grouped by what they measure (ExchangeCases.cpp, InstallCases.cpp,
// FullRegistryCases.cpp, ConversationCases.cpp), and the goals each group prints.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Beaconer/packages/OVPackageLedger.h"
#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "bench/GoalVerdict.h"
#include "bench/launch/Spawner.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

// A program of that name along PATH, as the spawner runs programs by their path.
std::string onPath(const std::string& name);

// What a program appended to a log file since mark(): a forced launch whose check-in failed
// still exits 0, and only its log tells. A launch may fill the file and roll the set (the file
// then goes on under the first older name, "ovlog_beaconer0001.txt", and a new file starts), so
// the file marked is followed by its identity.
class LogWatch {
 public:
  explicit LogWatch(fs::path file) : file_(std::move(file)) {}
  void mark() {
    marked_ = identity(file_);
    std::error_code missing;
    const uintmax_t size = fs::file_size(file_, missing);
    mark_ = missing ? 0 : size;
  }
  std::string added() const {
    const std::string text = ovTestReadFile(file_);
    if (marked_ && identity(file_) == marked_)
      return text.substr(std::min<size_t>(mark_, text.size()));
    const fs::path rolled =
        file_.parent_path() / (file_.stem().string() + "0001" + file_.extension().string());
    if (marked_ && identity(rolled) == marked_) {
      const std::string before = ovTestReadFile(rolled);
      return before.substr(std::min<size_t>(mark_, before.size())) + text;
    }
    // A log started afresh since the mark holds only what was added.
    return text;
  }

 private:
  static std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return std::make_pair(status.st_dev, status.st_ino);
  }

  fs::path file_;
  std::optional<std::pair<dev_t, ino_t>> marked_;
  uintmax_t mark_ = 0;
};

// The cases of a launch benchmark, in order; the conversations follow them.
enum {
  kBare,
  kNothingDue,
  kOneExchange,
  kCurl,
  kLibplist,
  kInstallEmpty,
  kInstallLarge,
  kNothingDueLarge,
  kNothingDueUnsnapped,
  kOneExchangeFull,
  kRefusedFull,
  kKnownFull,
  kNothingDueFull,
  kPendingExchange,
  kCommand1000,
  kCommand10000,
  kCommandAgain,
  kFirstConversation
};

// The install commands naming many packages, after the exchange that brings none
// (kPendingExchange), all beside 1,000 packages in progress.
struct LargeCommand {
  size_t packages;
  const char* name;
  // Sent again in a later launch: every package it names is in progress.
  bool again;
};
constexpr LargeCommand kLargeCommands[] = {{1000, "Beaconer, 1000 packages named", false},
                                           {10000, "Beaconer, 10000 packages named", false},
                                           {10000, "Beaconer, 10000 packages named again", true}};

// The conversations, from kFirstConversation on, each of install commands for packages the
// registry does not know yet: a conversation of N commands is N + 1 exchanges.
struct Talk {
  int commands;
  const char* name;
};
constexpr Talk kTalks[] = {{10, "Beaconer, 10 install commands"},
                           {100, "Beaconer, 100 install commands"},
                           {1000, "Beaconer, 1000 install commands"}};

// One program measured: what it runs, what is put in place before each run (outside the time),
// and what must hold after it; then the samples taken and their medians.
struct Case {
  const char* name;
  std::vector<std::string> arguments;
  std::function<void()> prepare;
  std::function<void()> check;
  std::vector<Sample> samples{};
  double wall = 0;
  double cpu = 0;
  long peak = 0;
};

// A ratio counted once (instructions repeat from run to run).
void printRatio(const char* what, double ratio, double goal);
// A ratio taken in each round, from figures measured close together: judged by the median round,
// printed with the lowest and highest.
// A goal on times (`ofTimes`) is judged only on a quiet machine (see GoalVerdict.h).
void printRoundRatios(const char* what, std::vector<double> ratios, double goal, bool ofTimes);
enum class Measure { Wall, Cpu, Peak };
double figureOf(const Sample& sample, Measure measure);
// The ratio of a's figure to b's within each round, as above.
void printRoundRatio(const char* what, const std::vector<Case>& cases, int a, int b, double goal,
                     Measure measure = Measure::Cpu);
// The rounds both cases ran.
size_t roundsOf(const std::vector<Case>& cases, int a, int b);

// The goals of each group of cases, by the medians of their timed runs and by the instructions
// callgrind counted (one count a case, in the order of the cases).
void printExchangeGoals(const std::vector<Case>& cases);
void printExchangeInstructionGoals(const std::vector<double>& counts);
// Each pair: the bare program's instructions and the launch with nothing due's, counted in turn.
void printNothingDueInstructionGoal(std::vector<std::pair<double, double>> pairs);
void printInstallGoals(const std::vector<Case>& cases);
void printInstallInstructionGoals(const std::vector<double>& counts);
void printFullRegistryGoals(const std::vector<Case>& cases);
void printFullRegistryInstructionGoals(const std::vector<double>& counts);
void printLargeCommandGoals(const std::vector<Case>& cases);
void printLargeCommandInstructionGoals(const std::vector<double>& counts);
void printConversationGoals(const std::vector<Case>& cases, int rounds);
void printConversationInstructionGoals(const std::vector<double>& counts);

// The enrolled home every case runs in, what the cases share in it (the registry of 5,000
// packages, the package an install fetches, the request a forced launch sends), and what each
// case puts in place before a run and checks after it. The cases call back into it, so it
// outlives them.
class LaunchCases {
 public:
  // `home` has taken the server's configuration.
  explicit LaunchCases(BeaconerHome& home);
  LaunchCases(const LaunchCases&) = delete;
  LaunchCases& operator=(const LaunchCases&) = delete;

  // Every case, the launches at their places in the enum above, then the conversations of kTalks.
  std::vector<Case> cases(const std::string& beaconer, const std::string& bare);

  size_t largeRegistryBytes() const { return largeRegistry_.size(); }
  size_t fullRegistryBytes() const { return fullRegistryBytes_.size(); }
  size_t fullRegistryPackages() const { return fullPackages_; }
  // The most lines a launch with nothing due beside 5,000 packages logged about the registry.
  void printRegistryLogGoal() const;
  // How soon each large command was acknowledged after it reached Beaconer, and its launch's
  // peak, with the machine's load; a command of 10,000 packages is held to both goals.
  void printLargeCommandLightness(const std::vector<Case>& cases) const;

 private:
  // Each group's cases, in the order of the enum.
  std::vector<Case> exchangeCases(const std::string& beaconer, const std::string& bare);
  std::vector<Case> installCases(const std::string& beaconer, const std::string& bare);
  std::vector<Case> fullRegistryCases(const std::string& beaconer);
  std::vector<Case> largeCommandCases(const std::string& beaconer);
  std::vector<Case> conversationCases(const std::string& beaconer);

  void writeLargeRegistry();
  void keepLargeRegistryDescribed();
  void writeFullRegistry();
  void keepFullRegistryDescribed();
  void recordCheckinRequest();
  void writePendingStore();
  fs::path keepStore(const std::string& name);
  std::shared_ptr<const MacOSCheckinResponse> largeCommand(size_t packages);
  std::vector<std::string> curlArguments();

  // What a case puts in place before its run.
  void forgetPackages();
  void placeLargeRegistry();
  void placeFullRegistry();
  void force();
  // Marks the log and remembers the launch time the check-in policy holds, for nothingDue().
  void awaitNothingDue();
  void enqueueInstall();
  void enqueueKnownInstall();
  void enqueueConversation(int commands);
  // Puts a store kept by keepStore() in place, with a snapshot for the files as they are.
  void placeStore(const fs::path& kept);

  // What must hold after a case's run.
  void answered() const;
  void nothingSent() const;
  size_t nothingDue();
  void sent();
  void sentOnce();
  void curlSent();
  void registryGained(size_t recordsBefore) const;
  void registryKept() const;
  void refused();
  void takenAgain() const;
  void noteRegistryLines(size_t lines);
  void snapshotLeft();
  void conversed(int commands);
  // Each gives how long after its arrival the command was acknowledged, in seconds.
  double acknowledged(const std::string& uuid) const;
  double commandTaken(size_t packages);
  double commandSkipped(size_t packages);

  BeaconerHome& home_;
  const OVSettings& settings_;
  const fs::path registry_;
  const fs::path packageCache_;
  const fs::path runnerInput_;
  const fs::path journal_;
  const fs::path snapshot_;
  const fs::path keys_;
  const fs::path texts_;
  LogWatch log_;
  OVPackageRegistryArchive::Packages packages_;
  std::string largeRegistry_;
  fs::path registryCopy_;
  fs::path fullRegistry_;
  std::string fullRegistryBytes_;
  size_t fullPackages_ = 0;
  fs::path registryKept_;
  fs::path journalKept_;
  fs::path fullJournalKept_;
  std::string zip_;
  fs::path pendingKept_;
  fs::path takenKept_;
  std::map<size_t, std::shared_ptr<const MacOSCheckinResponse>> largeCommands_;
  // The check-in the server answers with the large command of the run under way, by its place.
  size_t commandExchange_ = 0;
  // Per large command case, by name: how long after its arrival each run acknowledged it.
  std::map<std::string, std::vector<double>> acknowledgedAfter_;
  std::vector<std::string> largeCommandURLs_;
  std::string packageURL_;
  size_t mostRegistryLines_ = 0;
  size_t registryLaunches_ = 0;
  size_t installs_ = 0;  // numbers every install command, so none repeats another
  size_t setAside_ = 0;  // numbers the folders forgetPackages() moves a case's files into
  std::string checkinRequest_;
  fs::path requestFile_;
  size_t exchanges_ = 0;  // the check-ins the server had received when the last check passed
  std::optional<double> lastLaunch_;  // the policy's launch time before a nothing-due run
};
