#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "Beaconer/packages/OVPackageStoreKeys.h"
#include "foundation/storage/OVPlistBounds.h"

// When a package was taken in hand for an install and when it was handed to the runner, in
// seconds since 1970.
struct OVPackageStoreTimes {
  std::optional<double> takenInHand;
  // Nothing while it has not been handed over since it was last taken in hand.
  std::optional<double> handedOver;
};

// What the package store knows of its records without reading them (OVPackageStore.h states
// when it is trusted): the counts as the bounds count them, the packages in progress with their
// hand-off times, the records a description lists and a checksum of every bundle identifier
// with its record's state.
struct OVPackageStoreSnapshot {
  // A record's state as the key table holds it.
  static constexpr char kInProgress = 'P';
  static constexpr char kInstalled = 'I';
  static constexpr char kError = 'E';
  // Any other text: its length, and so what the bounds count for it, is not kept.
  static constexpr char kOther = 'X';
  static char stateCode(std::string_view state);

  struct Pending {
    // Nothing when the record was not read (a known package taken without reading).
    std::optional<std::string> name;
    OVPackageStoreTimes times;
  };

  uint64_t records = 0;
  OVPropertyListExtent count;
  // False once a change was counted without knowing what it replaced: no refusal is judged
  // from the count then.
  bool countExact = true;
  // The size and count of the registry file's last archive.
  OVPropertyListExtent lastArchive;
  std::map<std::string, Pending> inProgress;
  // Copies of the first records, as many as a description lists.
  OVPackageRegistryArchive::Packages described;
  // The bundle identifiers' checksums with their states' codes.
  OVPackageStoreKeys keys;

  // The snapshot of `records` (and the hand-off times of those in progress).
  static OVPackageStoreSnapshot of(const OVPackageRegistryArchive::Packages& records,
                                   const std::map<std::string, OVPackageStoreTimes>& times,
                                   const OVPropertyListExtent& lastArchive);
  // The content of the file, stamped for the files it describes and checksummed whole.
  std::string content(std::string_view stamp) const;
  // The snapshot kept as `content`, when it is whole, of this version and stamped `stamp`.
  static std::optional<OVPackageStoreSnapshot> fromContent(std::string_view content,
                                                           std::string_view stamp);

  // The code of the state `keys` keeps for `key`'s checksum, or nothing.
  std::optional<char> codeOf(std::string_view key) const;
};
