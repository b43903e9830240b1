#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "Beaconer/packages/OVPackageStoreSnapshot.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"

// The homes earlier versions wrote: the registry file alone, or beside it its journal
// ("PackageInfo.journal"), the files derived from it (".description", ".inprogress", ".index")
// and the hand-off record with its journal ("PackageHandoffs.plist", ".journal"). Each is read
// once through its own form, and the store then moves the home to its journal (OVPackageLedger.h
// says in which order).
namespace OVPackageStoreMigration {

struct Older {
  // Any file of an older layout is there.
  bool found = false;
  // The registry's older journal changed records the registry file does not hold.
  bool registryChanged = false;
  // The hand-off times of the packages "InProgress".
  std::map<std::string, OVPackageTimes> times;
};

// Applies the older journal to `records`, read from the registry file, and reads the hand-off
// times.
Older read(const OVSettings& settings, OVPackageRegistryArchive::Packages& records);
// Whether a file of an older layout is there (other than the registry file itself).
bool olderFilesFound(const OVSettings& settings);
// Whether a file of an older layout changed after `changedNanoseconds` (a time of change): an
// older version wrote it after this one last wrote its journal.
bool olderFilesChangedAfter(const OVSettings& settings, int64_t changedNanoseconds);
// Removes every file of the older layouts; one that is not there is as good.
void removeOlderFiles(const OVSettings& settings);

// The hand-off record's entry that is no dictionary: how much of its journal the record holds.
inline constexpr const char* kHandoffJournalHeldKey = "(journal)";
// That entry's "<bytes> <checksum of them>", or nothing when it does not read.
std::optional<std::pair<size_t, uint64_t>> handoffJournalPartIn(const OVPlistValue& value);

}  // namespace OVPackageStoreMigration
