#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Beaconer/packages/OVPackageInfo.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"

// The package registry: every OVP package the server asked Beaconer to install, keyed by bundle
// identifier, kept as "PackageInfo.plist" (a keyed archive) in the package cache folder. One
// registry is made per launch and handed to whatever needs it.
//
// The check-in queue and the conversation use the registry at the same time, so one lock
// guards every operation, lookups included, and each change is saved whole before the lock is
// let go: the file always matches a state the registry was in. Records are never removed and
// no state is ever set back to "Invalid".
class OVPackageInfoList {
 public:
  using Packages = std::map<std::string, OVPackageInfoPtr>;

  // Loads the registry from plistURL(settings). A missing file gives an empty registry; a
  // damaged file (not a registry) is reported on the console and set aside as
  // "PackageInfo.plist.damaged" (or the next free copy, ovu_setDamagedFileAside) rather than
  // overwritten by the next change. A file whose read failed otherwise (an I/O error) is
  // reported and left alone: the registry starts empty and no save replaces the file. Then
  // writes the description to the console.
  explicit OVPackageInfoList(const OVSettings& settings);
  OVPackageInfoList(const OVPackageInfoList&) = delete;
  OVPackageInfoList& operator=(const OVPackageInfoList&) = delete;

  // <package cache folder>/PackageInfo.plist; empty without an application data folder.
  static std::filesystem::path plistURL(const OVSettings& settings);

  // The record of a bundle identifier, or null.
  OVPackageInfoPtr packageForBundleIdentifier(const std::string& bundleID) const;
  // The record's state, or "Invalid" when there is none (which adds nothing).
  std::string packageStateForBundleIdentifier(const std::string& bundleID) const;
  // Stores the record under its bundle identifier, replacing any earlier record, and saves.
  // Whoever still holds the replaced record no longer sees the registry's changes on it.
  void addPackage(const OVPackageInfoPtr& package);
  // Sets the state of an existing record in place and saves; does nothing, and writes
  // nothing, for a bundle identifier without a record.
  void setPackageState(std::string_view state, const std::string& bundleID);
  // The records whose state is "Installed", in bundle identifier order.
  std::vector<OVPackageInfoPtr> installedPackages() const;
  // Every record, in bundle identifier order.
  std::vector<OVPackageInfoPtr> packages() const;

  // Writes the whole registry to its file, atomically, then writes the description to the
  // console. A failed write leaves the earlier file and is reported on the console; so does a
  // registry whose file could not be read at load, which never replaces it.
  bool save();

  // The most records a description lists: it goes to the console on every load and save, and to
  // the log on every launch, so a registry that only grows must not make it grow with it.
  static constexpr size_t kDescribedPackages = 100;
  // "OVP packages information:" followed by one line per record, in bundle identifier order;
  // past kDescribedPackages records, a last line says how many more there are.
  std::string description() const;

  // The registry's archive: a keyed archive whose root is a dictionary from bundle identifier
  // to "OVPackageInfo" records.
  static std::optional<std::string> archivedData(const Packages& packages,
                                                 OVError* error = nullptr);
  // The records of such an archive; nothing, with *error filled, when the bytes are not one
  // (a damaged archive, another root, or an entry that is not a package record).
  static std::optional<Packages> packagesFromArchive(std::string_view bytes,
                                                     OVError* error = nullptr);

 private:
  bool saveLocked(std::string& description);
  std::string descriptionLocked() const;

  const std::filesystem::path file_;
  // The file is there but could not be read: saving would lose the records it holds.
  bool fileUnread_ = false;
  mutable std::mutex mutex_;
  Packages packages_;
};
