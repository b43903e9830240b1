#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Beaconer/packages/OVPackageHandoffs.h"
#include "Beaconer/packages/OVPackageInfo.h"
#include "Beaconer/packages/OVPackageInfoList.h"
#include "foundation/base/OVSettings.h"

// The texts that identify a package, as an install request names them.
struct OVPackageIdentity {
  std::string bundleID;
  std::string version;
  std::string name;
  // The package's SHA-256 as the server announced it, in hexadecimal.
  std::string hash;
};

// The one owner of a package's life: the registry of records ("PackageInfo.plist" and the
// packages "InProgress" kept beside it, OVPackageInfoList) and the hand-off record with its
// journal ("PackageHandoffs.plist", OVPackageHandoffs). Whoever acts on a package asks the
// ledger; its states are OVPackageState and its transitions are the methods below.
//
// Durability: each transition is on disk before it returns, and the files are written in the
// order a later step relies on them: the registry before the hand-off record, and the hand-off
// record before the command file the runner takes (the caller writes that file only once
// handOver() said yes). So after a kill at any moment a package the runner can take is
// "InProgress" with its hand-off on record, and a package on record as handed over has its
// record. A package the registry cannot take never gets a hand-off entry.
//
// One ledger per launch, shared by the check-in queue and the conversation: the registry and the
// hand-off record each guard their own state.
class OVPackageLedger {
 public:
  // A package given up by expire(), for its announcement.
  struct GivenUp {
    std::string bundleID;
    // Empty when the registry has no record of it.
    std::string name;
    // Given up because the start of its wait could not be recorded, rather than because no
    // answer will come.
    bool waitUnrecorded = false;
  };

  // The registry and hand-off record of the package cache folder; the registry is read when a
  // record is first wanted, the hand-off record at once.
  explicit OVPackageLedger(const OVSettings& settings);
  OVPackageLedger(const OVPackageLedger&) = delete;
  OVPackageLedger& operator=(const OVPackageLedger&) = delete;

  // The package's state; Invalid without a record.
  OVPackageState state(const std::string& bundleID) const;
  // The package's display name, or empty without a record.
  std::string nameOf(const std::string& bundleID) const;
  // The packages "Installed", in bundle identifier order.
  std::vector<OVPackageIdentity> installed() const;
  // The bundle identifiers "InProgress", in order, found without reading every record.
  std::vector<std::string> inProgress() const;
  // Whether the package is "InProgress", found as inProgress() finds them.
  bool isInProgress(const std::string& bundleID) const;
  // When the package was taken in hand and handed over, or nothing without an entry.
  std::optional<OVPackageHandoffs::Times> handoffTimes(const std::string& bundleID) const;

  // Taken from an install command: each package becomes "InProgress" (a new one gets its
  // record, a known one keeps its texts) and the registry is saved, a package the registry
  // surely does not know without reading its records; then the waits of those it
  // took start in the hand-off record. A package the registry cannot take (full, or its file
  // not writable) is left out and logged. Gives the packages taken, in order. A hand-off entry
  // that cannot be written is logged and changes nothing else: handOver() records on its own.
  std::vector<OVPackageIdentity> takeFromCommand(const std::vector<OVPackageIdentity>& packages);
  // Handed over: the hand-off of these packages, all "InProgress", is on record. False when it
  // could not be written; the caller must then not hand them over (and fails them).
  [[nodiscard]] bool handOver(const std::vector<std::string>& bundleIDs);
  // Failed before the runner answers (download, check, command or hand-off): "Error", saved.
  void fail(const std::string& bundleID);
  // Answered by the runner: "Installed" or "Error", saved. Gives the package's name, empty when
  // the registry has no record of it (nothing is then written).
  std::string answer(const std::string& bundleID, bool installed);
  // Expired: the packages "InProgress" for which no answer will come become "Error", saved. Those
  // in `awaited` (named by a command file or an answer still to be read) wait on; so do those
  // handed over less than `limit` ago. One never handed over since it was taken in hand (its
  // download ended with an earlier launch) has waited out. One without hand-off times (an
  // older registry, or a record that could not be read) may be with the runner: its wait starts
  // now, or, when that cannot be recorded, it is given up too. Gives those given up.
  std::vector<GivenUp> expire(const std::set<std::string>& awaited, std::chrono::seconds limit);

  // The registry's description for the launch's log.
  std::string description() const;
  // How many packages a description() stands for.
  static size_t packageCountOf(std::string_view description);

 private:
  void setState(OVPackageState state, const std::string& bundleID);

  OVPackageInfoList registry_;
  OVPackageHandoffs handoffs_;
};
