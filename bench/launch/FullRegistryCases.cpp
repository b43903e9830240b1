// Beside a registry at the general bounds, a forced launch whose install of a new package the full
// registry refuses and one that installs a package the registry knows again, each against a
// forced launch of one exchange beside the same registry, and that exchange against the same
// exchange beside an empty registry: a check-in's cost must not grow with the registry. A launch
// with nothing due beside it, against the bare program: it needs only the registry's count and
// description, which the snapshot holds.
#include <stdexcept>

#include "bench/launch/LaunchCases.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestZip.h"

namespace {

constexpr const char* kKnownPackage = "com.example.package7";
constexpr std::pair<int, const char*> kInstallsBesideFull[] = {{kRefusedFull, "refused install"},
                                                               {kKnownFull, "known install"}};

}  // namespace

std::vector<Case> LaunchCases::fullRegistryCases(const std::string& beaconer) {
  return {
      {"Beaconer, one exchange, full registry",
       {beaconer},
       [this] {
         forgetPackages();
         placeFullRegistry();
         force();
       },
       [this] {
         sentOnce();
         registryKept();
       }},
      {"Beaconer, refused install, full registry",
       {beaconer},
       [this] {
         forgetPackages();
         placeFullRegistry();
         enqueueInstall();
         force();
       },
       [this] {
         answered();
         sent();
         refused();
       }},
      {"Beaconer, known install, full registry",
       {beaconer},
       [this] {
         forgetPackages();
         placeFullRegistry();
         enqueueKnownInstall();
         force();
       },
       [this] {
         answered();
         sent();
         takenAgain();
       }},
      {"Beaconer, nothing due, full registry",
       {beaconer},
       [this] {
         forgetPackages();
         placeFullRegistry();
         awaitNothingDue();
       },
       [this] {
         (void)nothingDue();
         registryKept();
       }},
  };
}

// A registry at the general bounds: as many packages of the large registry's kind as fit, so
// that the package an install asks for does not. Kept as one file, linked into place.
void LaunchCases::writeFullRegistry() {
  auto packagesOf = [](size_t count) {
    OVPackageRegistryArchive::Packages packages;
    for (size_t i = 0; i < count; ++i) {
      const std::string bundleID = "com.example.package" + std::to_string(i);
      packages[bundleID] = std::make_shared<OVPackageInfo>(
          bundleID, "1." + std::to_string(i), "Package " + std::to_string(i),
          ovTestSHA256Hex(bundleID), std::string(OVPackageInfo::kStateInstalled));
    }
    return packages;
  };
  auto extentOf = [](const OVPackageRegistryArchive::Packages& packages) {
    OVPropertyListExtent extent;
    if (!OVPackageRegistryArchive::archivedData(packages, nullptr, &extent)) {
      throw std::runtime_error("cannot archive the full registry");
    }
    return extent;
  };
  auto fits = [](const OVPropertyListExtent& extent) {
    return ovu_propertyListExtentIsWithinBounds(extent, OVPropertyListBounds{});
  };
  auto withNew = [&](OVPackageRegistryArchive::Packages packages) {
    packages["com.example.new"] =
        std::make_shared<OVPackageInfo>("com.example.new", "1.0", "Tool", ovTestSHA256Hex(zip_));
    return packages;
  };
  // The fewest packages beside which the install's package no longer fits.
  size_t fitting = 1000;
  size_t refusing = 200000;
  while (refusing - fitting > 1) {
    const size_t middle = (fitting + refusing) / 2;
    (fits(extentOf(withNew(packagesOf(middle)))) ? fitting : refusing) = middle;
  }
  const OVPackageRegistryArchive::Packages full = packagesOf(refusing);
  if (!fits(extentOf(full))) throw std::runtime_error("no full registry refuses the install");
  fullPackages_ = full.size();
  const std::optional<std::string> archived = OVPackageRegistryArchive::archivedData(full);
  fullRegistry_ = home_.path() / "PackageInfo-full.plist";
  ovTestWriteFile(fullRegistry_, *archived);
  fullRegistryBytes_ = *archived;
  keepFullRegistryDescribed();
}

// Beside the full registry, what the launch that moved it to the ledger's journal leaves: the
// journal, and a snapshot checked for the files as they are, which is made again whenever the
// registry is linked into place (a link changes the file's time of change).
void LaunchCases::keepFullRegistryDescribed() {
  fs::create_directories(packageCache_);
  fs::remove(registry_);
  fs::remove(journal_);
  fs::remove(snapshot_);
  fs::create_hard_link(fullRegistry_, registry_);
  if (OVPackageLedger::packageCountOf(OVPackageLedger(settings_).description()) != fullPackages_ ||
      !OVPackageLedger(settings_).inProgress().empty()) {
    throw std::runtime_error("the full registry is not described");
  }
  fullJournalKept_ = home_.path() / "PackageLedger-full-kept.journal";
  fs::copy_file(journal_, fullJournalKept_, fs::copy_options::overwrite_existing);
}

// Linked, never copied: a refused install leaves the file as it was, which the check sees.
void LaunchCases::placeFullRegistry() {
  fs::create_directories(packageCache_);
  fs::remove(registry_);
  fs::create_hard_link(fullRegistry_, registry_);
  fs::copy_file(fullJournalKept_, journal_, fs::copy_options::overwrite_existing);
  fs::remove(snapshot_);
  (void)OVPackageLedger(settings_).packageCount();
  if (!fs::exists(snapshot_)) throw std::runtime_error("the full registry has no snapshot");
}

// The full registry stayed as it was: linked in place, not replaced.
void LaunchCases::registryKept() const {
  std::error_code ignored;
  if (!fs::equivalent(registry_, fullRegistry_, ignored) ||
      fs::file_size(fullRegistry_) != fullRegistryBytes_.size()) {
    throw std::runtime_error("a launch beside the full registry replaced it");
  }
}

// The install was refused by the full registry, without a download, and nothing was saved.
void LaunchCases::refused() {
  registryKept();
  const std::string logged = log_.added();
  if (logged.find("The package with bundleID com.example.new is not downloaded: the package "
                  "registry is full") == std::string::npos) {
    throw std::runtime_error("the install beside the full registry was not refused");
  }
  if (fs::exists(runnerInput_ / ("command_INSTALL-" + std::to_string(installs_) + ".plist"))) {
    throw std::runtime_error("the refused install reached the runner");
  }
}

// A package the full registry holds, installed again: its record takes no room more.
void LaunchCases::enqueueKnownInstall() {
  const std::string uuid = "INSTALL-" + std::to_string(++installs_);
  home_.server().enqueueCheckin(*CheckinAnswers::install(
      uuid, "hash-" + uuid,
      {{kKnownPackage, "2.0", "Package 7 again", packageURL_, ovTestSHA256Hex(zip_)}}));
}

// The known package was taken: its record is in progress on disk, beside every other record,
// and the runner's command file for it is written.
void LaunchCases::takenAgain() const {
  const OVPackageLedger stored(settings_);
  if (!stored.isInProgress(kKnownPackage) || stored.packageCount() != fullPackages_) {
    throw std::runtime_error("the known package beside the full registry was not taken again");
  }
  if (!fs::exists(runnerInput_ / ("command_INSTALL-" + std::to_string(installs_) + ".plist"))) {
    throw std::runtime_error("the known package beside the full registry did not reach the runner");
  }
}

void printFullRegistryGoals(const std::vector<Case>& cases) {
  // A check-in's cost must not grow with the registry.
  printRoundRatio("one exchange, full registry / empty registry, CPU", cases, kOneExchangeFull,
                  kOneExchange, 1.3, Measure::Cpu);
  printRoundRatio("one exchange, full registry / empty registry, peak memory", cases,
                  kOneExchangeFull, kOneExchange, 1.05, Measure::Peak);
  printRoundRatio("nothing due, full registry / bare program, CPU", cases, kNothingDueFull, kBare,
                  1.3, Measure::Cpu);
  // An install beside it may not cost another pass over it.
  for (const auto& [which, name] : kInstallsBesideFull) {
    for (const auto& [measure, figure] : {std::pair{Measure::Cpu, "CPU"},
                                          {Measure::Wall, "wall"},
                                          {Measure::Peak, "peak memory"}}) {
      const std::string what = std::string(name) + " / one exchange, full registry, " + figure;
      printRoundRatio(what.c_str(), cases, which, kOneExchangeFull, 1.5, measure);
    }
  }
}

void printFullRegistryInstructionGoals(const std::vector<double>& counts) {
  // Neither a check-in nor a launch with nothing due reads the registry's key table.
  printRatio("one exchange, full registry / empty registry, instructions",
             counts[kOneExchangeFull] / counts[kOneExchange], 1.05);
  printRatio("nothing due, full registry / bare program, instructions",
             counts[kNothingDueFull] / counts[kBare], 1.12);
  for (const auto& [which, name] : kInstallsBesideFull) {
    const std::string what = std::string(name) + " / one exchange, full registry, instructions";
    printRatio(what.c_str(), counts[which] / counts[kOneExchangeFull], 1.5);
  }
}
