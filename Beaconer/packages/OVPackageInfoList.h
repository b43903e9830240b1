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
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVStoredRecord.h"

// The package registry: every OVP package the server asked Beaconer to install, keyed by bundle
// identifier, kept as "PackageInfo.plist" (a keyed archive) in the package cache folder. One
// registry is made per launch and handed to whatever needs it.
//
// The check-in queue and the conversation use the registry at the same time, so one lock
// guards every operation, lookups included, and each change is saved whole before the lock is
// let go: the file always matches a state the registry was in. Records are never removed and
// no state is ever set back to "Invalid".
//
// Every launch describes the registry, and most launches do nothing else with it: the file is
// read when a record is first wanted, and the description of its last save is left beside it as
// "PackageInfo.description" when the registry is let go, stamped with the identity of the file
// it describes (size, device, inode, time of change). A description that is missing, damaged
// or stamped for another file is not used: the registry is read and described, and the
// description written again.
//
// A check-in looks for the packages "InProgress" at every conversation, so their bundle
// identifiers are kept beside the file as well ("PackageInfo.inprogress"), stamped the same way
// and written at the same moments: when the registry is let go after a save, and after a read
// made to find them. A launch killed before, another writer or a damaged file leave a stamp that
// does not match, and the registry is read once to find them again: the file stays the truth.
class OVPackageInfoList {
 public:
  using Packages = std::map<std::string, OVPackageInfoPtr>;

  // The registry kept in plistURL(settings), read when a record is first wanted. A missing file
  // gives an empty registry; a damaged file (not a registry) is reported on the console and set
  // aside as "PackageInfo.plist.damaged" (or the next free copy, ovu_setDamagedFileAside) rather
  // than overwritten by the next change. A file whose read failed otherwise (an I/O error) is
  // reported and left alone: the registry starts empty and no save replaces the file. Writes
  // nothing about the registry itself: the launch describes it.
  explicit OVPackageInfoList(const OVSettings& settings);
  OVPackageInfoList(const OVPackageInfoList&) = delete;
  OVPackageInfoList& operator=(const OVPackageInfoList&) = delete;
  // Leaves the description of the last save beside the file.
  ~OVPackageInfoList();

  // <package cache folder>/PackageInfo.plist; empty without an application data folder.
  static std::filesystem::path plistURL(const OVSettings& settings);
  // <package cache folder>/PackageInfo.description; empty without an application data folder.
  static std::filesystem::path descriptionURL(const OVSettings& settings);
  // <package cache folder>/PackageInfo.inprogress; empty without an application data folder.
  static std::filesystem::path inProgressURL(const OVSettings& settings);

  // The record of a bundle identifier, or null.
  OVPackageInfoPtr packageForBundleIdentifier(const std::string& bundleID) const;
  // The record's state, or "Invalid" when there is none (which adds nothing).
  std::string packageStateForBundleIdentifier(const std::string& bundleID) const;
  // Stores the record under its bundle identifier, replacing any earlier record, and saves.
  // Whoever still holds the replaced record no longer sees the registry's changes on it.
  // Refused, with the registry and its file as they were and a line on the console, when the
  // file would pass the general property-list bounds (OVPlistBounds.h): it stays readable by
  // any reader of the client, and state changes, which never grow it by more than a few
  // bytes, always fit within the wider bounds its reader applies (kReadBounds).
  bool addPackage(const OVPackageInfoPtr& package);
  // Sets the state of an existing record in place and saves; does nothing, and writes
  // nothing, for a bundle identifier without a record.
  void setPackageState(std::string_view state, const std::string& bundleID);
  // The records whose state is "Installed", in bundle identifier order.
  std::vector<OVPackageInfoPtr> installedPackages() const;
  // Every record, in bundle identifier order.
  std::vector<OVPackageInfoPtr> packages() const;
  // The bundle identifiers of the records "InProgress", in order, from the identifiers kept
  // beside the file when they are stamped for it as it is, else from its records (the kept
  // identifiers are then written again).
  std::vector<std::string> inProgressBundleIDs() const;

  // Writes the whole registry to its file, atomically, then logs one line for the change (at
  // level Detail; the description is the launch's to log, once); addPackage() and
  // setPackageState() log the same way. A failed write leaves the earlier file, is reported on
  // the console and is not logged as done; so is a registry whose file could not be read at load,
  // which never replaces it.
  bool save();

  // The most records a description lists: it goes to the log file at every launch, so a registry
  // that only grows must not make it grow with it.
  static constexpr size_t kDescribedPackages = 100;
  // "OVP packages information:" followed by one line per record, in bundle identifier order;
  // past kDescribedPackages records, a last line says how many more there are.
  std::string description() const;
  // How many records a description() stands for, those it leaves out included.
  static size_t packageCountOf(std::string_view description);

  // What the registry's reader accepts: twice the general bounds.
  static constexpr OVPropertyListBounds kReadBounds{2 * kOVMaxPropertyListFileSize,
                                                    2 * kOVMaxPropertyListObjects,
                                                    2 * kOVMaxPropertyListExpandedBytes};

  // The registry's archive: a keyed archive whose root is a dictionary from bundle identifier
  // to "OVPackageInfo" records. With `extent`, also what it stands for as the property-list
  // bounds count it. That count is also kept in the archive, in trailer bytes the format leaves
  // unused and every reader skips, so that an add to a full registry is refused without
  // archiving every record again.
  static std::optional<std::string> archivedData(const Packages& packages, OVError* error = nullptr,
                                                 OVPropertyListExtent* extent = nullptr);
  // The records of such an archive; nothing, with *error filled, when the bytes are not one
  // (a damaged archive, another root, or an entry that is not a package record).
  static std::optional<Packages> packagesFromArchive(std::string_view bytes,
                                                     OVError* error = nullptr);

 private:
  // Reads the file unless that was done.
  void loadLocked() const;
  // Whether the file, not read yet, already passes the general bounds, so that no package can
  // be added to it; *error then says which bound.
  bool unreadFilePassesBoundsLocked(OVError* error) const;
  // The description kept beside the file, when it is there and describes the file as it is.
  std::optional<std::string> keptDescriptionLocked() const;
  // The content of the description file for the file as it is now, or nothing (reported) when
  // the file cannot be looked at.
  std::optional<std::string> descriptionFileContentLocked(const std::string& description) const;
  void writeDescriptionFile(const std::optional<std::string>& content) const;
  // The identifiers "InProgress" kept beside the file, when they are there and stamped for the
  // file as it is; none without a file.
  std::optional<std::vector<std::string>> keptInProgressLocked() const;
  // Keeps the records' identifiers "InProgress" beside the file of `stamp`.
  void writeInProgressFile(const std::string& stamp) const;
  // `archive` is the registry's archive, already made and checked, with its `extent`, or nothing
  // to make it here.
  bool saveLocked(std::optional<std::string> archive = std::nullopt,
                  OVPropertyListExtent extent = {});
  // Whether the file holds too much to take `package`, a new record, as the count its last writer
  // kept says (*error then says which bound).
  bool fileIsFullForLocked(const OVPackageInfo& package, OVError* error);
  // What adding `package`, a new record, to `packages` adds to their archive at the least.
  static OVPropertyListExtent leastGrowthFor(const OVPackageInfo& package,
                                             const Packages& packages);
  // One line for the journal.
  static void logChange(const std::string& change);
  std::string descriptionLocked() const;

  // What the file stands for as the bounds count it, as its last writer kept it (see
  // archivedData()); nothing when it did not, or since a save failed.
  mutable std::optional<OVPropertyListExtent> keptExtent_;
  const OVStoredRecord record_;
  const std::filesystem::path descriptionFile_;
  const std::filesystem::path inProgressFile_;
  // The file is there but could not be read: saving would lose the records it holds.
  mutable bool fileUnread_ = false;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable Packages packages_;
  // The identity of the file the last save wrote, when it succeeded: its description is made and
  // written once, when the registry is let go, rather than at every save, so that a save costs
  // the same however many records there are. A launch killed before leaves a description the
  // next launch does not use.
  std::optional<std::string> stampOfLastSave_;
};
