#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Beaconer/packages/OVChangeJournal.h"
#include "Beaconer/packages/OVPackageInfo.h"
#include "Beaconer/packages/OVPackageRegistryIndex.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVStoredRecord.h"

// The package registry: every OVP package the server asked Beaconer to install, keyed by bundle
// identifier, kept as "PackageInfo.plist" (a keyed archive) in the package cache folder. One
// registry is made per launch and handed to whatever needs it.
//
// Each change (an add, a state) is one checked line added to "PackageInfo.journal" beside the
// file and flushed to disk before the call returns, so that a change costs the same however many
// records there are; once the journal has grown as large as the file, the change writes the
// whole file again (atomically) and removes the journal. The journal's first line names the file
// it changes (size, device, inode, time of change): a journal left beside a file written whole
// since (a kill between the rename and the removal) names another file, holds nothing the file
// lacks, and is removed unread. A last line cut short is ignored, and the next change writes the
// file whole; any other line that does not check out ends what is read of the journal: the
// changes before it are kept, the file is written whole with them, and the journal is set aside
// as a numbered damaged copy.
//
// The check-in queue and the conversation use the registry at the same time, so one lock
// guards every operation, lookups included, and each change is on disk before the lock is let
// go: the file and its journal always match a state the registry was in. Records are never removed
// and no state is ever set back to "Invalid".
//
// Every launch describes the registry, and most launches do nothing else with it: the file is
// read when a record is first wanted, and the description of its last save is left beside it as
// "PackageInfo.description" when the registry is let go, stamped with the identity of the file
// and the journal it describes (size, device, inode, time of change). A description that is
// missing, damaged or stamped for another file is not used: the registry is read and described, and
// the description written again.
//
// A check-in looks for the packages "InProgress" at every conversation, so their bundle
// identifiers are kept beside the file as well ("PackageInfo.inprogress"), stamped the same way
// and written at the same moments: when the registry is let go after a save, and after a read
// made to find them. A launch killed before, another writer or a damaged file leave a stamp that
// does not match, and the registry is read once to find them again: the file stays the truth.
// An index of the records is kept the same way ("PackageInfo.index", OVPackageRegistryIndex), so
// that a package it surely lacks is added, with room to spare, without reading the records.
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
  // <package cache folder>/PackageInfo.journal; empty without an application data folder.
  static std::filesystem::path journalURL(const OVSettings& settings);
  // <package cache folder>/PackageInfo.index; empty without an application data folder.
  static std::filesystem::path indexURL(const OVSettings& settings);

  // The record of a bundle identifier, or null.
  OVPackageInfoPtr packageForBundleIdentifier(const std::string& bundleID) const;
  // The record's state, or "Invalid" when there is none (which adds nothing).
  std::string packageStateForBundleIdentifier(const std::string& bundleID) const;
  // Stores the record under its bundle identifier, replacing any earlier record, and saves the
  // change.
  // Whoever still holds the replaced record no longer sees the registry's changes on it.
  // Refused, with the registry and its file as they were and a line on the console, when the
  // file would pass the general property-list bounds (OVPlistBounds.h): it stays readable by
  // any reader of the client, and state changes, which never grow it by more than a few
  // bytes, always fit within the wider bounds its reader applies (kReadBounds).
  bool addPackage(const OVPackageInfoPtr& package);
  // Adds `package` as addPackage() does, but without reading the records: only while none were
  // read in this launch, when the index and the packages in progress kept beside the file are
  // stamped for the files as they are, the index says the registry surely has no record of it,
  // the registry stays within half of every general bound with it and the journal takes the
  // change. False, having changed nothing, otherwise: the caller then goes the usual way.
  bool addUnknownWithoutReading(const OVPackageInfoPtr& package);
  // Sets the state of an existing record in place and saves the change; does nothing, and
  // writes nothing, for a bundle identifier without a record.
  void setPackageState(std::string_view state, const std::string& bundleID);
  // The records whose state is "Installed", in bundle identifier order.
  std::vector<OVPackageInfoPtr> installedPackages() const;
  // Every record, in bundle identifier order.
  std::vector<OVPackageInfoPtr> packages() const;
  // The bundle identifiers of the records "InProgress", in order, from the identifiers kept
  // beside the file when they are stamped for it as it is, else from its records (the kept
  // identifiers are then written again).
  std::vector<std::string> inProgressBundleIDs() const;
  // Whether the record of `bundleID` is "InProgress", found as inProgressBundleIDs() finds it,
  // without copying them.
  bool isInProgress(const std::string& bundleID) const;

  // Writes the whole registry to its file, atomically, and removes the journal, then logs one line
  // for the change (at level Detail; the description is the launch's to log, once);
  // addPackage() and setPackageState() log the same way. A failed write leaves the earlier file,
  // is reported on the console and is not logged as done, and the next change writes the whole
  // registry too; a registry whose file or journal could not be read at load never replaces
  // them.
  bool save();

  // The most records a description lists: it goes to the log file at every launch, so a registry
  // that only grows must not make it grow with it.
  static constexpr size_t kDescribedPackages = OVPackageRegistryIndex::kDescribedRecords;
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
  // unused and every reader skips, for the versions that judged an add by it; this one works the
  // count out from the records it reads.
  static std::optional<std::string> archivedData(const Packages& packages, OVError* error = nullptr,
                                                 OVPropertyListExtent* extent = nullptr);
  // The records of such an archive; nothing, with *error filled, when the bytes are not one
  // (a damaged archive, another root, or an entry that is not a package record).
  static std::optional<Packages> packagesFromArchive(std::string_view bytes,
                                                     OVError* error = nullptr);

 private:
  // Reads the file and its journal unless that was done.
  void loadLocked() const;
  // Applies the journal's changes to the records just read from the file of `recordStamp`.
  void readJournalLocked(const std::string& recordStamp) const;
  // The journal holds a line that does not check out: the changes before it are kept in a file
  // written whole, and only then is the journal set aside.
  void journalDamagedLocked(const OVError& damage) const;
  // Whether the file, not read yet, already passes the general bounds, so that no package can
  // be added to it; *error then says which bound.
  bool unreadFilePassesBoundsLocked(OVError* error) const;
  // The identity of the file and its journal as they are now, or nothing (with *error) when the
  // file cannot be looked at.
  std::optional<std::string> filesStampLocked(OVError* error = nullptr) const;
  // The description kept beside the file, when it is there and describes the files as they are.
  std::optional<std::string> keptDescriptionLocked() const;
  // The content of the description file for the files as they are now, or nothing (reported)
  // when they cannot be looked at.
  std::optional<std::string> descriptionFileContentLocked(const std::string& description) const;
  void writeDescriptionFile(const std::optional<std::string>& content) const;
  // The identifiers "InProgress" kept beside the file, when they are there and stamped for the
  // files as they are; none without a file.
  std::optional<std::vector<std::string>> keptInProgressLocked() const;
  // Keeps the records' identifiers "InProgress", and their index, beside the file of `stamp`.
  void writeInProgressFile(const std::string& stamp) const;
  void writeKeptFiles(const std::string& stamp, const std::vector<std::string>& inProgress,
                      const OVPackageRegistryIndex& index) const;
  // What was kept beside the files for a launch that has not read the records, when it is
  // stamped for them as they are and their journal checks out; false otherwise.
  bool openUnreadLocked();
  // Saves `change`, a journal line's change, already made to the records: added to the journal,
  // or the whole registry written when the journal has grown as large as the file (or cannot
  // take it). Reported on the console when it fails.
  bool saveChangeLocked(const std::string& change);
  // Writes the whole registry and, unless its owner moves it, removes the journal. False, with
  // *error, when the file was not written.
  bool writeWholeLocked(OVError* error, bool removeJournal = true) const;
  // saveChangeLocked() and save(): after the write, the stamp of the last save.
  bool saveLocked();
  void noteSaveLocked(bool saved, const OVError& error);
  // Whether the registry, with `package` in place of the record `replaced` (null: a new one),
  // stays within the general bounds; *error says which bound it would pass.
  bool fitsWithLocked(const OVPackageInfo& package, const OVPackageInfo* replaced,
                      OVError* error) const;
  // One line for the journal.
  static void logChange(const std::string& change);
  std::string descriptionLocked() const;

  const OVStoredRecord record_;
  const std::filesystem::path descriptionFile_;
  const std::filesystem::path inProgressFile_;
  const std::filesystem::path indexFile_;
  mutable OVChangeJournal journal_;
  // The file is there but could not be read, or its journal could not (or is damaged and could
  // not be set aside): saving would lose the records they hold.
  mutable bool fileUnread_ = false;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable Packages packages_;
  // What the records stand for as the archive's writer counts them (values and text bytes),
  // kept up to date at every change, so that an add is judged without archiving every record.
  mutable OVPropertyListExtent count_;
  // The last archive made of the registry: its size, and its count; the size an archive of the
  // records would have now is judged from it.
  mutable OVPropertyListExtent lastArchive_;
  // The identity of the file as read or last written, which the journal's lines change; nothing
  // while there is none.
  mutable std::optional<std::string> recordStamp_;
  mutable size_t recordBytes_ = 0;
  // A change was not saved, or the journal ends in a line cut short or could not be removed:
  // the next change writes the whole registry.
  mutable bool wholeSaveDue_ = false;
  // The identity of the files the last save left, when it succeeded: its description is made
  // and written once, when the registry is let go, rather than at every save, so that a save
  // costs the same however many records there are. A launch killed before leaves a description
  // the next launch does not use.
  std::optional<std::string> stampOfLastSave_;
  // While no record was read: what was kept beside the files, with the changes made since.
  struct Unread {
    OVPackageRegistryIndex index;
    std::vector<std::string> inProgress;
  };
  mutable std::optional<Unread> unread_;
};
