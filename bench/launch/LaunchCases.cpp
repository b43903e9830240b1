#include "bench/launch/LaunchCases.h"
#include "testsupport/CheckinAnswers.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "foundation/base/OVStoredFileNames.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVForceCheckinMarker.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/OVTestZip.h"

// A program of that name along PATH, as the spawner runs programs by their path.
std::string onPath(const std::string& name) {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(name + " not found (package " + name + ")");
}

void printRatio(const char* what, double ratio, double goal) {
  std::printf("  %-58s %6.2f   (goal: at most %g, %s)\n", what, ratio, goal,
              goalVerdict(ratio <= goal));
}

void printRoundRatios(const char* what, std::vector<double> ratios, double goal, bool ofTimes) {
  if (ratios.empty()) throw std::runtime_error(std::string("no round measured ") + what);
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("  %-58s %6.2f   (goal: at most %g, %s; rounds %.2f to %.2f)\n", what, median, goal,
              ofTimes ? timeGoalVerdict(median <= goal) : goalVerdict(median <= goal),
              ratios.front(), ratios.back());
}

double figureOf(const Sample& sample, Measure measure) {
  switch (measure) {
    case Measure::Wall:
      return sample.wallMilliseconds;
    case Measure::Cpu:
      return sample.cpuMilliseconds;
    case Measure::Peak:
      return static_cast<double>(sample.peakKilobytes);
  }
  return 0;
}

size_t roundsOf(const std::vector<Case>& cases, int a, int b) {
  return std::min(cases[a].samples.size(), cases[b].samples.size());
}

void printRoundRatio(const char* what, const std::vector<Case>& cases, int a, int b, double goal,
                     Measure measure) {
  std::vector<double> ratios;
  for (size_t round = 0; round < roundsOf(cases, a, b); ++round) {
    ratios.push_back(figureOf(cases[a].samples[round], measure) /
                     figureOf(cases[b].samples[round], measure));
  }
  printRoundRatios(what, std::move(ratios), goal, measure != Measure::Peak);
}

LaunchCases::LaunchCases(BeaconerHome& home)
    : home_(home),
      settings_(home.settings()),
      registry_(OVPackageLedger::registryURL(settings_)),
      packageCache_(getPackageCacheDirectoryURL(settings_)),
      runnerInput_(getScriptsInputDirectoryURL(settings_, "root", std::nullopt)),
      journal_(OVStoredRecord(kOVPackageLedgerJournalFile, settings_).path()),
      snapshot_(OVStoredRecord(kOVPackageLedgerSnapshotFile, settings_).path()),
      keys_(OVStoredRecord(kOVPackageLedgerKeysFile, settings_).path()),
      texts_(OVStoredRecord(kOVPackageLedgerTextsFile, settings_).path()),
      log_(home.logFile()) {
  writeLargeRegistry();
  keepLargeRegistryDescribed();
  zip_ = ovTestZipArchive({{"payload", "tool"}});
  writeFullRegistry();
  packageURL_ = home_.server().publishPackage("tool.zip", zip_);
  recordCheckinRequest();
  writePendingStore();
}

std::vector<Case> LaunchCases::cases(const std::string& beaconer, const std::string& bare) {
  std::vector<Case> cases;
  for (std::vector<Case> group :
       {exchangeCases(beaconer, bare), installCases(beaconer, bare), fullRegistryCases(beaconer),
        largeCommandCases(beaconer), conversationCases(beaconer)}) {
    for (Case& measured : group) cases.push_back(std::move(measured));
  }
  return cases;
}

// The runner's input folder stays (Beaconer refuses a command it cannot hand to the
// runner); only the command files a launch left in it go. They and the package cache are moved
// aside, not removed, until the benchmark ends: an ext4 without a journal passes over every inode
// freed in the last minutes when it makes a file, so removing a conversation's two thousand
// files would charge each file the next measured launches make with the benchmark's cleanup.
void LaunchCases::forgetPackages() {
  const fs::path aside = home_.path() / "set-aside" / std::to_string(++setAside_);
  fs::create_directories(aside);
  std::error_code ignored;
  fs::rename(packageCache_, aside / "cache", ignored);
  size_t moved = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(runnerInput_, ignored)) {
    fs::rename(entry.path(), aside / std::to_string(++moved), ignored);
  }
}

void LaunchCases::force() {
  log_.mark();
  if (!ovu_writePropertyList(ovu_forceCheckinFileURL(settings_),
                             OVPlistValue(OVPlistDictionary{{"initiatedByServer", true}}))) {
    throw std::runtime_error("cannot write the forced check-in marker");
  }
}

void LaunchCases::answered() const {
  if (home_.server().scriptedAnswersLeft() != 0) {
    throw std::runtime_error("a forced launch left its answer unread");
  }
}

// A forced launch is done only when the server received its request, whole, and Beaconer
// logged no check-in error.
void LaunchCases::sent() {
  const std::vector<ManagementServer::CheckinExchange> received = home_.server().checkinExchanges();
  if (received.size() <= exchanges_ || !received.back().request) {
    throw std::runtime_error("a forced launch did not reach the server with its request");
  }
  exchanges_ = received.size();
  const std::string logged = log_.added();
  const size_t failure = logged.find("Check in error");
  if (failure != std::string::npos) {
    throw std::runtime_error("a forced launch logged: " +
                             logged.substr(failure, logged.find('\n', failure) - failure));
  }
}
