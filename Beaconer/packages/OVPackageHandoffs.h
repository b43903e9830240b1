#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"

// When Beaconer took each package in hand for an install request and when it handed the package
// to the runner. Only Beaconer's own record of these moments tells whether the runner can still
// answer and how long it has had: the command file leaves the input folder when the runner takes
// it, and a file's age is whatever its writer or a copy made it.
//
// Kept beside the package registry as "PackageHandoffs.plist", an XML property list from bundle
// identifier to a dictionary of the two dates ("TakenInHand", "HandedOver"), so that the
// registry's archive keeps its own format. A missing or unreadable file holds no entries; one
// that can never be read (damaged content, too large, no regular file) is also kept aside as
// "PackageHandoffs.plist.damaged" (logged) before the next save replaces it. One object per launch,
// shared by the check-in queue and the conversation.
class OVPackageHandoffs {
 public:
  struct Times {
    std::optional<OVPlistDate> takenInHand;
    // Nothing while the package has not been handed over since it was last taken in hand.
    std::optional<OVPlistDate> handedOver;
  };

  explicit OVPackageHandoffs(const OVSettings& settings);
  OVPackageHandoffs(const OVPackageHandoffs&) = delete;
  OVPackageHandoffs& operator=(const OVPackageHandoffs&) = delete;

  // <package cache folder>/PackageHandoffs.plist; empty without an application data folder.
  static std::filesystem::path plistURL(const OVSettings& settings);

  // The packages' waits start anew at `time`: taken in hand, not handed over yet. Writes the
  // whole record atomically; false when it could not be written (the times stay recorded for
  // this launch).
  [[nodiscard]] bool takeInHand(const std::vector<std::string>& bundleIDs, OVPlistDate time);
  // The packages were handed to the runner at `time`. Written as takeInHand() writes.
  [[nodiscard]] bool handOver(const std::vector<std::string>& bundleIDs, OVPlistDate time);
  // What was recorded for `bundleID`, or nothing when it has no entry.
  std::optional<Times> times(const std::string& bundleID) const;

 private:
  bool saveLocked();
  void setDamagedFileAside(const OVError& damage) const;

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, Times> times_;
};
