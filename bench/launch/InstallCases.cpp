// A launch that installs one package beside a registry of 5,000 packages against libplist's own
// read and write of that registry, and the launch with nothing due beside the same registry.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "bench/launch/LaunchCases.h"
#include "foundation/storage/OVApplicationData.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestZip.h"

std::vector<Case> LaunchCases::installCases(const std::string& beaconer, const std::string& bare) {
  return {
      {"libplist read and write, 5000 packages", {bare, registryCopy_.string()}, [] {}, [] {}},
      {"Beaconer, one install, empty registry",
       {beaconer},
       [this] {
         forgetPackages();
         enqueueInstall();
         force();
       },
       [this] {
         answered();
         sent();
         registryGained(0);
       }},
      {"Beaconer, one install, 5000 packages",
       {beaconer},
       [this] {
         forgetPackages();
         placeLargeRegistry();
         enqueueInstall();
         force();
       },
       [this] {
         answered();
         sent();
         registryGained(packages_.size());
       }},
      {"Beaconer, nothing due, 5000 packages",
       {beaconer},
       [this] {
         forgetPackages();
         placeLargeRegistry();
         awaitNothingDue();
       },
       [this] { noteRegistryLines(nothingDue()); }},
      {"Beaconer, nothing due, 5000, no snapshot",
       {beaconer},
       [this] {
         forgetPackages();
         placeLargeRegistry();
         fs::remove(snapshot_);
         awaitNothingDue();
       },
       [this] {
         noteRegistryLines(nothingDue());
         snapshotLeft();
       }},
  };
}

// The registry of 5,000 installed packages, as a file to put in place before each run.
void LaunchCases::writeLargeRegistry() {
  for (int i = 0; i < 5000; ++i) {
    const std::string bundleID = "com.example.package" + std::to_string(i);
    packages_[bundleID] = std::make_shared<OVPackageInfo>(
        bundleID, "1." + std::to_string(i), "Package " + std::to_string(i),
        ovTestSHA256Hex(bundleID), std::string(OVPackageInfo::kStateInstalled));
  }
  const std::optional<std::string> archived = OVPackageRegistryArchive::archivedData(packages_);
  if (!archived) throw std::runtime_error("cannot archive the registry");
  largeRegistry_ = *archived;
  registryCopy_ = home_.path() / "PackageInfo-5000.plist";
  ovTestWriteFile(registryCopy_, largeRegistry_);
}

// The same registry as a launch finds it once it was moved to the ledger's journal, with a
// snapshot checked for the files as they are. The registry is put in place as a link to one
// file made once, never as a copy, and the snapshot made again after each link (a link changes
// the file's time of change).
void LaunchCases::keepLargeRegistryDescribed() {
  registryKept_ = home_.path() / "PackageInfo-5000-kept.plist";
  journalKept_ = home_.path() / "PackageLedger-5000-kept.journal";
  fs::create_directories(packageCache_);
  fs::copy_file(registryCopy_, registry_, fs::copy_options::overwrite_existing);
  fs::remove(journal_);
  fs::remove(snapshot_);
  if (OVPackageLedger(settings_).description().find("(and 4900 more packages)") ==
      std::string::npos) {
    throw std::runtime_error("the registry of 5000 packages is not described");
  }
  if (!OVPackageLedger(settings_).inProgress().empty()) {
    throw std::runtime_error("the registry of 5000 packages has packages in progress");
  }
  fs::create_hard_link(registry_, registryKept_);
  fs::copy_file(journal_, journalKept_, fs::copy_options::overwrite_existing);
}

void LaunchCases::placeLargeRegistry() {
  fs::create_directories(packageCache_);
  fs::remove(registry_);
  fs::create_hard_link(registryKept_, registry_);
  fs::copy_file(journalKept_, journal_, fs::copy_options::overwrite_existing);
  fs::remove(snapshot_);
  (void)OVPackageLedger(settings_).packageCount();
  if (!fs::exists(snapshot_)) throw std::runtime_error("the registry of 5000 has no snapshot");
}

void LaunchCases::enqueueInstall() {
  const std::string uuid = "INSTALL-" + std::to_string(++installs_);
  home_.server().enqueueCheckin(*CheckinAnswers::install(
      uuid, "hash-" + uuid,
      {{"com.example.new", "1.0", "Tool", packageURL_, ovTestSHA256Hex(zip_)}}));
}

// An install is done only when the registry on disk (its file and journal, as the next launch
// reads them) holds the new package beside the records it started with.
void LaunchCases::registryGained(size_t recordsBefore) const {
  const OVPackageLedger stored(settings_);
  if (stored.records().size() != recordsBefore + 1 || !stored.record("com.example.new")) {
    throw std::runtime_error("an install launch did not add the package to the registry");
  }
}

void LaunchCases::noteRegistryLines(size_t lines) {
  mostRegistryLines_ = std::max(mostRegistryLines_, lines);
  ++registryLaunches_;
}

// A launch that found no snapshot read the registry whole; it must leave the snapshot a read of
// the same files makes, which the next launch then trusts instead of reading it whole again.
void LaunchCases::snapshotLeft() {
  if (!fs::exists(snapshot_)) {
    throw std::runtime_error("a launch that found no snapshot left none");
  }
  const std::string left = ovTestReadFile(snapshot_);
  (void)OVPackageLedger(settings_).packageCount();
  if (ovTestReadFile(snapshot_) != left) {
    throw std::runtime_error("a launch that found no snapshot left one the next does not trust");
  }
  // The tables' files written again have stamps of their own, and the snapshot a checksum.
  auto described = [this] {
    std::string snapshot = ovTestReadFile(snapshot_);
    for (const std::string_view line : {"\ntable ", "\ntexts "}) {
      const size_t table = snapshot.find(line);
      const size_t stamp =
          table == std::string::npos ? table : snapshot.find(' ', table + line.size() + 1);
      const size_t stampAt = stamp == std::string::npos ? stamp : snapshot.find(' ', stamp + 1);
      if (stampAt == std::string::npos) throw std::runtime_error("a snapshot without its tables");
      snapshot.erase(stampAt, snapshot.find('\n', stampAt) - stampAt);
    }
    return snapshot.substr(0, snapshot.rfind("sum ")) + ovTestReadFile(keys_) +
           ovTestReadFile(texts_);
  };
  const std::string kept = described();
  fs::remove(snapshot_);
  (void)OVPackageLedger(settings_).packageCount();
  if (!fs::exists(snapshot_) || described() != kept) {
    throw std::runtime_error("a launch that found no snapshot left one its files do not give");
  }
}

void LaunchCases::printRegistryLogGoal() const {
  std::printf("  %-58s %6zu   (goal: at most 1, %s; the most of %zu launches)\n",
              "lines about the registry, nothing due, 5000 packages", mostRegistryLines_,
              goalVerdict(mostRegistryLines_ <= 1), registryLaunches_);
}

void printInstallGoals(const std::vector<Case>& cases) {
  printRoundRatio("install with 5000 packages / libplist read and write, CPU", cases, kInstallLarge,
                  kLibplist, 0.5, Measure::Cpu);
  printRoundRatio("install with 5000 packages / libplist read and write, wall", cases,
                  kInstallLarge, kLibplist, 0.5, Measure::Wall);
  std::vector<double> memory;
  for (size_t round = 0; round < roundsOf(cases, kInstallLarge, kLibplist); ++round) {
    const double registry = figureOf(cases[kInstallLarge].samples[round], Measure::Peak) -
                            figureOf(cases[kInstallEmpty].samples[round], Measure::Peak);
    const double libplist = figureOf(cases[kLibplist].samples[round], Measure::Peak) -
                            figureOf(cases[kBare].samples[round], Measure::Peak);
    memory.push_back(registry / libplist);
  }
  printRoundRatios("memory 5000 packages add / libplist read and write adds", memory, 1.5, false);
  printRoundRatio("nothing due, 5000 packages / bare program, wall", cases, kNothingDueLarge, kBare,
                  1.3, Measure::Wall);
  printRoundRatio("nothing due, 5000 packages / bare program, CPU", cases, kNothingDueLarge, kBare,
                  1.3, Measure::Cpu);
  printRoundRatio("nothing due, 5000 packages / bare program, peak memory", cases, kNothingDueLarge,
                  kBare, 1.3, Measure::Peak);
  // Shown, not judged: the one whole read of a home without a snapshot (each such launch must
  // leave the snapshot the next trusts).
  std::vector<double> unsnapped;
  for (size_t round = 0; round < roundsOf(cases, kNothingDueUnsnapped, kNothingDueLarge); ++round) {
    unsnapped.push_back(figureOf(cases[kNothingDueUnsnapped].samples[round], Measure::Cpu) /
                        figureOf(cases[kNothingDueLarge].samples[round], Measure::Cpu));
  }
  std::sort(unsnapped.begin(), unsnapped.end());
  std::printf("  %-58s %6.2f   (read whole once; rounds %.2f to %.2f)\n",
              "nothing due, 5000 packages, no snapshot / snapshot, CPU",
              unsnapped[unsnapped.size() / 2], unsnapped.front(), unsnapped.back());
}

void printInstallInstructionGoals(const std::vector<double>& counts) {
  printRatio("install with 5000 packages / libplist read and write, instr.",
             counts[kInstallLarge] / counts[kLibplist], 0.5);
  printRatio("nothing due, 5000 packages / bare program, instructions",
             counts[kNothingDueLarge] / counts[kBare], 1.3);
}
