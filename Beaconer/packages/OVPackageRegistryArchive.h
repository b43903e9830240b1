#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Beaconer/packages/OVPackageInfo.h"
#include "foundation/base/OVError.h"
#include "foundation/storage/OVPlistBounds.h"

// The registry file "PackageInfo.plist": a keyed archive whose root is a dictionary from bundle
// identifier to "OVPackageInfo" records, and what such an archive stands for as the
// property-list bounds count it. Its format is the one every earlier version reads.
namespace OVPackageRegistryArchive {

using Packages = std::map<std::string, OVPackageInfoPtr>;

// What the registry's reader accepts: twice the general bounds. The registry only grows, so
// a file is never set aside for its size below them; an add that would pass the general bounds
// is refused, so that any reader applying them still reads it.
inline constexpr OVPropertyListBounds kReadBounds{2 * kOVMaxPropertyListFileSize,
                                                  2 * kOVMaxPropertyListObjects,
                                                  2 * kOVMaxPropertyListExpandedBytes};

// The archive of `packages`; with `extent`, also what it stands for as its writer counts it (at
// least what the bounds walk and its reader count). That count is also kept in five trailer
// bytes the format leaves unused and every reader skips, for the versions that judged an add by
// it.
std::optional<std::string> archivedData(const Packages& packages, OVError* error = nullptr,
                                        OVPropertyListExtent* extent = nullptr);
// Whether an archive can hold the record under `key`: archivedData() refuses only texts that are
// not UTF-8 or hold NUL, which this finds without archiving.
bool canHold(std::string_view key, const OVPackageInfo& package);
// The records of such an archive; nothing, with *error filled, when the bytes are not one.
std::optional<Packages> packagesFromArchive(std::string_view bytes, OVError* error = nullptr);

// The bytes the bounds count for a record's texts under `key`.
uint64_t countedBytesOf(std::string_view key, const OVPackageInfo& package);
// The bytes the bounds count for one text.
uint64_t countedBytesOf(std::string_view text);
// What an archive of `records` records counts beside their texts: every record adds the same
// values and bytes, whatever texts it shares.
OVPropertyListExtent structureOf(size_t records);
// What an archive of `packages` counts, worked out without archiving them.
OVPropertyListExtent countOf(const Packages& packages);

}  // namespace OVPackageRegistryArchive
