#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/storage/OVArchivedRecords.h"

// Where a package is in its life (OVPackageLedger). Records and their file hold it as a text,
// the key table as a letter: both spelled by ovu_spellingOf().
enum class OVPackageState : int {
  // No record: never requested, or requested with texts no record can keep.
  Invalid,
  InProgress,
  Installed,
  Error,
};

// How a state is spelled: the text a record stores and the letter the store's key table keeps.
struct OVPackageStateSpelling {
  std::string_view text;
  char code;
};

// The one table of spellings. A state without its case here fails to compile; every other
// spelling, and every reverse lookup, is derived from it. "Invalid" is no record's state: the key
// table keeps it, as any text no version writes, by the letter that keeps no text.
constexpr std::optional<OVPackageStateSpelling> ovu_spellingAt(int value) {
  switch (static_cast<OVPackageState>(value)) {
    case OVPackageState::Invalid:
      return OVPackageStateSpelling{"Invalid", 'X'};
    case OVPackageState::InProgress:
      return OVPackageStateSpelling{"InProgress", 'P'};
    case OVPackageState::Installed:
      return OVPackageStateSpelling{"Installed", 'I'};
    case OVPackageState::Error:
      return OVPackageStateSpelling{"Error", 'E'};
  }
  return std::nullopt;
}

constexpr OVPackageStateSpelling ovu_spellingOf(OVPackageState state) {
  return *ovu_spellingAt(static_cast<int>(state));
}

// The state spelled `text`, or nothing for a text no version writes.
constexpr std::optional<OVPackageState> ovu_stateSpelled(std::string_view text) {
  for (int value = 0; const std::optional<OVPackageStateSpelling> spelling = ovu_spellingAt(value);
       ++value) {
    if (spelling->text == text) return static_cast<OVPackageState>(value);
  }
  return std::nullopt;
}

// The state kept as `code`, or nothing for the letter that keeps no text.
constexpr std::optional<OVPackageState> ovu_stateCoded(char code) {
  for (int value = 0; const std::optional<OVPackageStateSpelling> spelling = ovu_spellingAt(value);
       ++value) {
    if (spelling->code == code && value != static_cast<int>(OVPackageState::Invalid)) {
      return static_cast<OVPackageState>(value);
    }
  }
  return std::nullopt;
}

// When a package was last taken in hand for an install, and when it was handed to the runner.
struct OVPackageTimes {
  std::optional<OVPlistDate> takenInHand;
  // Nothing while it has not been handed over since it was last taken in hand.
  std::optional<OVPlistDate> handedOver;
};

// The texts that identify a package, as an install request names them.
struct OVPackageIdentity {
  std::string bundleID;
  std::string version;
  std::string name;
  // The package's SHA-256 as the server announced it, in hexadecimal.
  std::string hash;
};

// What Beaconer remembers of one OVP package the server asked it to install. The registry
// (OVPackageStore) shares each record with whoever looked it up: the identifying fields are
// fixed when the record is made, and the state changes only through the registry, under locks,
// so every holder sees the registry's current state.
class OVPackageInfo {
 public:
  // Download or installation under way.
  static constexpr std::string_view kStateInProgress =
      ovu_spellingOf(OVPackageState::InProgress).text;
  // The runner reported success.
  static constexpr std::string_view kStateInstalled =
      ovu_spellingOf(OVPackageState::Installed).text;
  // Download failed, the file was not a valid package, or the runner reported failure.
  static constexpr std::string_view kStateError = ovu_spellingOf(OVPackageState::Error).text;
  // No such package: the state of an empty record and of a bundle identifier without one.
  static constexpr std::string_view kStateInvalid = ovu_spellingOf(OVPackageState::Invalid).text;

  // Empty texts and the state "Invalid".
  OVPackageInfo();
  OVPackageInfo(std::string bundleID, std::string version, std::string name, std::string hash,
                OVPackageState state = OVPackageState::InProgress);
  // A record as a file stores it: a text no version writes is kept as it is.
  OVPackageInfo(std::string bundleID, std::string version, std::string name, std::string hash,
                std::string storedState);
  OVPackageInfo(const OVPackageInfo&) = delete;
  OVPackageInfo& operator=(const OVPackageInfo&) = delete;

  // The bundle identifier: the registry's key.
  const std::string& bundleID() const { return bundleID_; }
  // The version identifier of the install request that made the record.
  const std::string& version() const { return version_; }
  // The display name.
  const std::string& name() const { return name_; }
  // The package's SHA-256 as the server announced it, in hexadecimal.
  const std::string& ovphash() const { return ovphash_; }
  // The record's state. A text no version writes (another writer's) is a package no download or
  // runner works on and that a new request takes up again, as "Error" is.
  OVPackageState state() const;
  // The state as the record stores it: its spelling, or the text no version writes it was read
  // with.
  std::string storedState() const;
  // The letter the key table keeps for the record's state: 'X' for a text no version writes.
  char stateCode() const;

  // The text a record stores for `state`: one of the kState texts above.
  static std::string_view storedText(OVPackageState state);

  // "<bundle identifier> - <version> - <name> - <hash> - <state>"
  std::string description() const;

  // The most bytes a record keeps of any one of its texts. Far past any identifier, version, name
  // or digest a package carries, and small enough that no one record fills the registry.
  static constexpr size_t kMaxTextBytes = 64 * 1024;
  // Why a record cannot hold these texts, in words naming the first that fails, or nothing when
  // it can: each must survive the registry's file unchanged (UTF-8 without NUL, overlong forms
  // or surrogates) and stay within kMaxTextBytes. Texts from the server are checked with this
  // before any record is made of them, so that no record in memory differs from what is saved.
  static std::optional<std::string> unstorableText(std::string_view bundleID,
                                                   std::string_view version, std::string_view name,
                                                   std::string_view hash);
  // `text` as a log line may show it: bytes past ASCII's printable ones as \xNN, and a text past
  // kOVLogArgumentMostBytes cut there with its length said.
  static std::string printable(std::string_view text);

  // The form of a record in the registry's archive: an object of the class "OVPackageInfo" whose
  // fields "bundleId", "version", "state", "name" and "hash" hold texts or nothing, in that order.
  static const OVArchivedRecordsForm& archivedForm();

 private:
  friend class OVPackageStoreModel;
  void setState(OVPackageState state);

  const std::string bundleID_;
  const std::string version_;
  const std::string name_;
  const std::string ovphash_;
  mutable std::mutex stateMutex_;
  OVPackageState state_;
  // The text no version writes that the record was read with, until its state changes.
  std::optional<std::string> foreignState_;
};

using OVPackageInfoPtr = std::shared_ptr<OVPackageInfo>;
