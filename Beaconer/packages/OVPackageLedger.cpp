#include "Beaconer/packages/OVPackageLedger.h"

#include <memory>

#include "foundation/base/OVClock.h"
#include "foundation/log/OVLog.h"

namespace {

OVPlistDate now() {
  return std::chrono::time_point_cast<OVPlistDate::duration>(OVClock::system().wallNow());
}

}  // namespace

OVPackageLedger::OVPackageLedger(const OVSettings& settings)
    : registry_(settings), handoffs_(settings) {}

OVPackageState OVPackageLedger::state(const std::string& bundleID) const {
  return OVPackageInfo::stateOfStoredText(registry_.packageStateForBundleIdentifier(bundleID));
}

std::string OVPackageLedger::nameOf(const std::string& bundleID) const {
  const OVPackageInfoPtr package = registry_.packageForBundleIdentifier(bundleID);
  return package ? package->name() : std::string();
}

std::vector<OVPackageIdentity> OVPackageLedger::installed() const {
  std::vector<OVPackageIdentity> installed;
  for (const OVPackageInfoPtr& package : registry_.installedPackages()) {
    installed.push_back(
        {package->bundleID(), package->version(), package->name(), package->ovphash()});
  }
  return installed;
}

std::vector<std::string> OVPackageLedger::inProgress() const {
  return registry_.inProgressBundleIDs();
}

bool OVPackageLedger::isInProgress(const std::string& bundleID) const {
  return registry_.isInProgress(bundleID);
}

std::optional<OVPackageHandoffs::Times> OVPackageLedger::handoffTimes(
    const std::string& bundleID) const {
  return handoffs_.times(bundleID);
}

std::vector<OVPackageIdentity> OVPackageLedger::takeFromCommand(
    const std::vector<OVPackageIdentity>& packages) {
  std::vector<OVPackageIdentity> taken;
  for (const OVPackageIdentity& package : packages) {
    const OVPackageInfoPtr record = std::make_shared<OVPackageInfo>(
        package.bundleID, package.version, package.name, package.hash,
        std::string(OVPackageInfo::storedText(OVPackageState::InProgress)));
    // Beside a large registry, most packages an install names are new to it.
    if (registry_.addUnknownWithoutReading(record)) {
      taken.push_back(package);
      continue;
    }
    if (state(package.bundleID) != OVPackageState::Invalid) {
      setState(OVPackageState::InProgress, package.bundleID);
    } else if (!registry_.addPackage(record)) {
      // Installed with no record, its outcome could be neither kept nor listed.
      OVLog::log(OVLogLevelError,
                 "The package with bundleID %@ is not downloaded: the package registry is full",
                 package.bundleID);
      continue;
    }
    taken.push_back(package);
  }
  if (!taken.empty()) {
    std::vector<std::string> bundleIDs;
    for (const OVPackageIdentity& package : taken) bundleIDs.push_back(package.bundleID);
    // Harmless when it fails (logged): a package whose download a killed launch ended has no
    // entry, or an older one, so its wait starts anew or has already run out.
    (void)handoffs_.takeInHand(bundleIDs, now());
  }
  return taken;
}

bool OVPackageLedger::handOver(const std::vector<std::string>& bundleIDs) {
  return handoffs_.handOver(bundleIDs, now());
}

void OVPackageLedger::fail(const std::string& bundleID) {
  setState(OVPackageState::Error, bundleID);
}

std::string OVPackageLedger::answer(const std::string& bundleID, bool installed) {
  setState(installed ? OVPackageState::Installed : OVPackageState::Error, bundleID);
  return nameOf(bundleID);
}

std::vector<OVPackageLedger::GivenUp> OVPackageLedger::expire(const std::set<std::string>& awaited,
                                                              std::chrono::seconds limit) {
  std::vector<GivenUp> givenUp;
  const OVPlistDate time = now();
  std::vector<std::string> unrecorded;
  for (const std::string& bundleID : inProgress()) {
    if (awaited.count(bundleID)) continue;
    const std::optional<OVPackageHandoffs::Times> times = handoffs_.times(bundleID);
    if (!times) {
      unrecorded.push_back(bundleID);
      continue;
    }
    if (times->handedOver && time - *times->handedOver <= limit) continue;
    const OVPackageInfoPtr package = registry_.packageForBundleIdentifier(bundleID);
    if (!package ||
        OVPackageInfo::stateOfStoredText(package->state()) != OVPackageState::InProgress) {
      continue;
    }
    setState(OVPackageState::Error, bundleID);
    givenUp.push_back({bundleID, package->name(), false});
  }
  // A wait that cannot be recorded would start anew at every conversation and never end.
  if (!unrecorded.empty() && !handoffs_.handOver(unrecorded, time)) {
    for (const std::string& bundleID : unrecorded) {
      setState(OVPackageState::Error, bundleID);
      givenUp.push_back({bundleID, nameOf(bundleID), true});
    }
  }
  return givenUp;
}

std::string OVPackageLedger::description() const { return registry_.description(); }

size_t OVPackageLedger::packageCountOf(std::string_view description) {
  return OVPackageInfoList::packageCountOf(description);
}

void OVPackageLedger::setState(OVPackageState state, const std::string& bundleID) {
  registry_.setPackageState(OVPackageInfo::storedText(state), bundleID);
}
