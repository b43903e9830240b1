#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Beaconer/packages/OVPackageInfo.h"
#include "foundation/storage/OVPlistBounds.h"

// What the package registry keeps beside its file ("PackageInfo.index") so that a launch can add
// a package the registry does not know without reading every record: how many records the file
// and its journal hold, what they stand for as the bounds count them, the records a description
// lists, and a checksum of every bundle identifier, sorted. A checksum that is not there says
// for certain that a bundle identifier has no record; one that is there may belong to another,
// and the records are read to know.
//
// The content is stamped for the files it was made from and ends in a checksum of itself, so
// that a kept index cut short, damaged or made for another file is never used.
class OVPackageRegistryIndex {
 public:
  using Packages = std::map<std::string, OVPackageInfoPtr>;
  // The records a description lists.
  static constexpr size_t kDescribedRecords = 100;

  // The index of `packages`, which stand for `count`; `lastArchive` is the size and count of the
  // registry file as it is (or of an archive at least as large), from which the size of a later
  // archive is judged.
  static OVPackageRegistryIndex of(const Packages& packages, const OVPropertyListExtent& count,
                                   const OVPropertyListExtent& lastArchive);
  // The index kept as `content`, when it is whole and stamped with `stamp`.
  static std::optional<OVPackageRegistryIndex> fromContent(std::string_view content,
                                                           std::string_view stamp);
  // The content to keep, stamped with `stamp`.
  std::string content(std::string_view stamp) const;

  // Whether the registry surely has no record under `key`.
  bool surelyLacks(std::string_view key) const;
  // A record added under a key it surely lacked; `count` is what the records now stand for.
  void add(const std::string& key, const OVPackageInfoPtr& package,
           const OVPropertyListExtent& count);

  size_t packages() const { return packages_; }
  const OVPropertyListExtent& count() const { return count_; }
  const OVPropertyListExtent& lastArchive() const { return lastArchive_; }
  // The first records in bundle identifier order, as many as a description lists.
  const Packages& described() const { return described_; }

 private:
  static std::string keyLine(std::string_view key);

  size_t packages_ = 0;
  OVPropertyListExtent count_;
  OVPropertyListExtent lastArchive_;
  Packages described_;
  // One line per record, sixteen hexadecimal digits of its key's checksum, in order.
  std::string keyLines_;
};
