// A launch that installs one package beside a registry of 5,000 packages against libplist's own
// read and write of that registry, and the launch with nothing due beside the same registry.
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
       [this] { nothingDue(); }},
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

void printInstallGoals(const std::vector<Case>& cases) {
  printRatio("install with 5000 packages / libplist read and write, CPU",
             cpuRatio(cases, kInstallLarge, kLibplist), 0.5);
  printRatio("install with 5000 packages / libplist read and write, wall",
             wallRatio(cases, kInstallLarge, kLibplist), 0.5);
  const double registryMemory =
      static_cast<double>(cases[kInstallLarge].peak - cases[kInstallEmpty].peak);
  const double libplistMemory = static_cast<double>(cases[kLibplist].peak - cases[kBare].peak);
  printRatio("memory 5000 packages add / libplist read and write adds",
             registryMemory / libplistMemory, 1.5);
  printRatio("nothing due, 5000 packages / bare program, wall",
             wallRatio(cases, kNothingDueLarge, kBare), 1.3);
  printRatio("nothing due, 5000 packages / bare program, CPU",
             cpuRatio(cases, kNothingDueLarge, kBare), 1.3);
  printRatio("nothing due, 5000 packages / bare program, peak memory",
             peakRatio(cases, kNothingDueLarge, kBare), 1.3);
}

void printInstallInstructionGoals(const std::vector<double>& counts) {
  printRatio("install with 5000 packages / libplist read and write, instr.",
             counts[kInstallLarge] / counts[kLibplist], 0.5);
  printRatio("nothing due, 5000 packages / bare program, instructions",
             counts[kNothingDueLarge] / counts[kBare], 1.3);
}
