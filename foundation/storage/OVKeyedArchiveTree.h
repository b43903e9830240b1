#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVPlistNode.h"

// The frame of a keyed archive, shared by the readers and writers of this folder: the general
// object graph (OVKeyedArchive) and the records written without one (OVArchivedRecords).

inline constexpr const char* kOVKeyedArchiverName = "NSKeyedArchiver";
inline constexpr uint64_t kOVKeyedArchiveVersion = 100000;
// The first object of every archive, which reference 0 names.
inline constexpr const char* kOVKeyedArchiveNullObject = "$null";

// A keyed archive's tree with the two places its readers start from.
struct OVKeyedArchiveTree {
  OVPlistNodePtr archive;
  plist_t objects = nullptr;
  plist_t rootReference = nullptr;
};

// The object number a reference names: a UID node, or the {"CF$UID": n} dictionary that stands
// for one in the XML form. Nothing for any other node.
std::optional<uint64_t> ovu_keyedArchiveReference(plist_t node);

// `bytes` read as a keyed archive within `bounds`: the archiver's name and version, objects that
// begin with "$null", a root object. Nothing, with *error filled (the property-list domain, a bad
// archive), when it is not one.
std::optional<OVKeyedArchiveTree> ovu_readKeyedArchiveTree(std::string_view bytes,
                                                           const OVPropertyListBounds& bounds,
                                                           OVError* error);
