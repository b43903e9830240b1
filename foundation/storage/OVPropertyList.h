#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/platform/OVFileSystem.h"

// Reading and writing property lists (XML or binary in, XML out) on libplist.

// Largest property-list file the client reads: its own files are a few KiB, and a larger one
// is damaged or not ours.
inline constexpr size_t kOVMaxPropertyListFileSize = 16 * 1024 * 1024;

// Parses XML or binary property-list bytes. Values of kinds the client has no use for (UIDs)
// are left out of their container.
std::optional<OVPlistValue> ovu_propertyListFromData(std::string_view bytes,
                                                     OVError* error = nullptr);

// The XML property-list text of `value`.
std::string ovu_propertyListXMLData(const OVPlistValue& value);

// Reads a property-list file whose top level is a dictionary; nothing when the file is
// missing, unreadable, too large, not a property list or has another kind at the top.
std::optional<OVPlistDictionary> ovu_readPropertyListDictionary(const std::filesystem::path& file,
                                                                OVError* error = nullptr);

// Writes `value` as an XML property list, atomically, with `mode`.
bool ovu_writePropertyList(const std::filesystem::path& file, const OVPlistValue& value,
                           mode_t mode = kOVPrivateFileMode, OVError* error = nullptr);
