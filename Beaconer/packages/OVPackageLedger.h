#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Beaconer/packages/OVPackageInfo.h"
#include "foundation/base/OVClock.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"

class OVPackageStore;

// The one owner of a package's life. Whoever acts on a package asks the ledger; its states are
// OVPackageState and its transitions are the methods below. Each transition says whether it
// landed on disk, and changes nothing, in memory or on disk, when it did not.
//
// The store (OVPackageStore, used by the ledger only) keeps four files in the package cache
// folder; this is the one place that states their format and write order.
//
// - "PackageInfo.plist": the registry, a keyed archive from bundle identifier to a record of
//   five texts, in the form every earlier version reads. Only a fold writes it, whole and by
//   atomic rename; it never holds a change the journal beside it does not also hold.
// - "PackageLedger.journal": the transitions since the last fold, one line each, every line
//   written twice (so no one damaged byte loses a change) and each addition flushed to disk
//   before the transition returns. A line is "<change> <FNV-1a 64 of the change, 16
//   hexadecimal digits>", texts in hexadecimal, times in seconds since 1970: "store <version>"
//   first, then "take <key> <time> <version> <name> <hash>" (the record, "InProgress", and its
//   taken-in-hand time: one line, so no kill falls between them; a known record keeps its
//   texts), "hand <key> <time>" (handed to the runner, or its wait starts), "state <key>
//   <text>", and, after a fold, "times <key> <taken|-> <handed|->" for each package in progress.
//   Every change is idempotent, so a journal read again over a file that holds it changes
//   nothing. A line that does not check out is skipped (its copy stands for it); a last line
//   without its end is an addition a kill cut short and is ignored, and the read that finds
//   either writes the file and a fresh journal at once, so no later line is glued to it.
// - "PackageLedger.keys": the key table, each bundle identifier's checksum with its state, as
//   fixed-width rows in the checksums' order (OVPackageStoreKeys), looked up where they lie.
//   Trusted only through the snapshot, which keeps its row count, wide checksum and stamp; read
//   and checked whole when a launch first looks a key up, so that one that needs only the counts
//   and the description never reads it. A table that does not check out then is a snapshot not
//   trusted: every record is read, as when the open finds it so.
// - "PackageLedger.texts": the text table, rows of the same form marked "-", one for each text of
//   the records that is neither a key, a state's spelling nor a text of the archive's frame.
//   Trusted as the key table is, but read only to count the texts of a new record that might fit;
//   one that does not check out then leaves that count to a read of every record.
// - "PackageLedger.snapshot": what a launch needs without reading the records (their count as
//   the bounds count it, the distinct texts of their archive and the bytes those take there, the
//   packages in progress with names and hand-off times, the records a description lists, the
//   named texts the records hold, the key and text tables' descriptions, and the states changed
//   and checksums added since they were written, as rows of their form that stand over their
//   own), stamped with the size, device, inode, time of change and of modification of the file
//   and of the journal, with a version and a wide checksum of the whole (ovu_wideChecksum). It is
//   used only when all of that, and the key table's stamp and checksum, match the files as they
//   are: anything else (no snapshot, a damaged or stale one, a file replaced in place) reads every
//   record, once, and writes them all again. After such a read, and once the changes outgrow a
//   sixteenth of a table, that table is written, then the snapshot; otherwise a launch that lets
//   the ledger go writes the snapshot alone. A kill before either leaves a snapshot the next launch
//   does not trust.
//
// Write order: a transition is one addition to the journal; once what was added since the last
// fold outgrows the file (and 64 KiB), a fold writes the file whole, then replaces the journal by
// one that carries the hand-off times (which, with many packages in progress, may be larger than
// the file: counting them would fold at every change); a kill between the two leaves the old
// journal, which replays onto the new file to the same state. The caller writes the runner's
// command file only once handOver() said yes, so every command file the runner can take has its
// hand-off on record. A home without the journal is an older one: its files are read once
// (OVPackageStoreMigration.h), the file written whole when they changed it, then the journal, then
// the older files removed; a kill at any point leaves the older files to be read again.
//
// One ledger per launch, shared by the check-in queue and the conversation.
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
  using Times = OVPackageTimes;
  // One package an install command asks for, as the command names it.
  struct Request {
    OVPackageIdentity package;
    // Where it is downloaded from; nothing for a package named without an address, which shares
    // it with no other.
    std::optional<std::string> url;
    // False when the command leaves out its URL, its version or its signature: it cannot be
    // fetched.
    bool complete = true;
  };
  // What decideCommand() decided for one package of a command.
  enum class Verdict {
    Taken,
    // The registry cannot take it, or its take did not land: it is reported failed as a package
    // that cannot be installed is.
    Refused,
    // Nothing is done for it, and nothing reported.
    Skipped,
  };
  // Why, one value per cause.
  enum class Reason {
    Taken,
    // Refused: a text no record can keep (OVPackageInfo::unstorableText, or one the registry's
    // archive cannot hold).
    UnkeepableText,
    // Refused: the registry would pass its bounds.
    RegistryFull,
    // Refused: its take could not be written.
    TakeUnrecorded,
    // Skipped: the command leaves out its URL, version or signature.
    Incomplete,
    // Skipped: it has its download or its runner already.
    InProgress,
    // Skipped: an earlier request of the command names it; the first stands.
    NamedAgain,
    // Skipped: a later request of the command names its URL and is downloaded instead.
    DisplacedByURL,
  };
  struct Decision {
    OVPackageIdentity package;
    Verdict verdict = Verdict::Skipped;
    Reason reason = Reason::Incomplete;
    // The request's address.
    std::optional<std::string> url;
  };
  struct Answer {
    // False when the outcome could not be written: the caller keeps the runner's answer.
    bool recorded = false;
    // The package's name, empty when the registry has no record of it.
    std::string name;
  };

  // Opens the store: reads the snapshot, or every record when it is not trusted, and moves an
  // older home to the journal, so that no lookup writes a file. Transitions are timed by `clock`.
  explicit OVPackageLedger(const OVSharedSettings& settings,
                           const OVClock& clock = OVClock::system());
  // A ledger that reads the store as it is and writes nothing, not even where a read finds damage
  // or an older layout (findings() names those), for a look at where the packages stand. Its
  // transitions all fail.
  static std::unique_ptr<OVPackageLedger> openToRead(const OVSettings& settings);
  OVPackageLedger(const OVPackageLedger&) = delete;
  OVPackageLedger& operator=(const OVPackageLedger&) = delete;
  ~OVPackageLedger();

  // The package's state; Invalid without a record.
  OVPackageState state(const std::string& bundleID) const;
  // The package's state as its record stores it, "Invalid" without a record.
  std::string storedState(const std::string& bundleID) const;
  // The package's record, or null.
  OVPackageInfoPtr record(const std::string& bundleID) const;
  // Every record, in bundle identifier order.
  std::vector<OVPackageInfoPtr> records() const;
  // The package's display name, or empty without a record.
  std::string nameOf(const std::string& bundleID) const;
  // The packages "Installed", in bundle identifier order.
  std::vector<OVPackageIdentity> installed() const;
  // The bundle identifiers "InProgress", in order.
  std::vector<std::string> inProgress() const;
  bool isInProgress(const std::string& bundleID) const;
  // When the package was taken in hand and handed over, or nothing without an entry.
  std::optional<Times> handoffTimes(const std::string& bundleID) const;

  // The packages of an install command: one decision per request, in order, and the only place a
  // package of a command is judged. A text no record can keep refuses its package whatever else
  // holds; the others are skipped when incomplete or in progress; of those left, a later request
  // of the same URL displaces the earlier, then the first request of a bundle identifier stands,
  // and the registry takes or refuses each. A package refused or in progress therefore displaces
  // no earlier request of its URL. Those taken are "InProgress" with their taken-in-hand time, in
  // one addition; a refusal is logged, the registry's also on the console. The requests' texts
  // move to the decisions, and the requests are freed before the registry takes the packages: a
  // command may name thousands.
  std::vector<Decision> decideCommand(std::vector<Request> requests);
  // decideCommand() for packages named without an address.
  std::vector<Decision> takeFromCommand(const std::vector<OVPackageIdentity>& packages);
  // Handed over: the hand-off of these packages, all "InProgress", is on record. False when it
  // could not be written; the caller must then not hand them over (and fails them).
  [[nodiscard]] bool handOver(const std::vector<std::string>& bundleIDs);
  // Failed before the runner answers (download, check, command or hand-off): "Error".
  [[nodiscard]] bool fail(const std::string& bundleID);
  // Answered by the runner: "Installed" or "Error".
  [[nodiscard]] Answer answer(const std::string& bundleID, bool installed);
  // Expired: the packages "InProgress" for which no answer will come become "Error". Those
  // in `awaited` (named by a command file or an answer still to be read) wait on; so do those
  // handed over less than `limit` ago. One never handed over since it was taken in hand has
  // waited out. One without hand-off times may be with the runner: its wait starts now, or,
  // when that cannot be recorded, it is given up too. A package whose "Error" could not be
  // written stays "InProgress" and is given up at a later conversation. Gives those given up.
  std::vector<GivenUp> expire(const std::set<std::string>& awaited, std::chrono::seconds limit);

  // <package cache folder>/PackageInfo.plist, the registry file (OVPackageRegistryArchive);
  // empty without an application data folder.
  static std::filesystem::path registryURL(const OVSettings& settings);

  // How many records the registry holds.
  size_t packageCount() const;
  // Whether any record is in `state`; nothing when only a read of the key table or of the records
  // could tell (a snapshot of an earlier version, not looked into yet).
  std::optional<bool> holdsAny(OVPackageState state) const;
  // The registry's description for the launch's log (OVPackageDescription).
  std::string description() const;
  // How many packages a description() stands for.
  static size_t packageCountOf(std::string_view description);
  // What the reads so far found wrong with the store's files or left unread, one sentence each.
  std::vector<std::string> findings() const;

 private:
  OVPackageLedger(const OVSharedSettings& settings, const OVClock& clock, bool readOnly);
  double now() const;

  std::unique_ptr<OVPackageStore> store_;
  const OVClock& clock_;
};
