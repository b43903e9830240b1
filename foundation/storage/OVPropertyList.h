#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPlistBounds.h"

// Reading and writing property lists (XML or binary in, XML out) on libplist; the plain XML form
// the client writes is read without it.

// Parses XML or binary property-list bytes. Values of kinds the client has no use for (UIDs)
// are left out of their container. Bytes past the bounds of OVPlistBounds.h are refused before
// they are parsed.
std::optional<OVPlistValue> ovu_propertyListFromData(std::string_view bytes,
                                                     OVError* error = nullptr);

// The same with libplist's parser alone. ovu_propertyListFromData reads the plain XML form the
// client writes on its own (OVPlainXMLPropertyList.h) and everything else through this; for the
// plain form both give the same value, which the tests and the fuzzer hold it to.
std::optional<OVPlistValue> ovu_propertyListFromDataByLibplist(std::string_view bytes,
                                                               OVError* error = nullptr);

// The XML property-list text of `value`. Nothing, with *error filled
// (kOVPropertyListErrorUnwritable), when a text or a dictionary key is one a property list
// cannot hold unchanged (ovu_propertyListCanHoldTexts): it is refused, never stored cut.
std::optional<std::string> ovu_propertyListXMLData(const OVPlistValue& value,
                                                   OVError* error = nullptr);

// Reads a property-list file whose top level is a dictionary; nothing when the file is
// missing, unreadable, too large, not a property list or has another kind at the top.
std::optional<OVPlistDictionary> ovu_readPropertyListDictionary(const std::filesystem::path& file,
                                                                OVError* error = nullptr);

// Writes `value` as an XML property list, atomically, with `mode`; refused, the file left as it
// was, when ovu_propertyListXMLData cannot write it.
[[nodiscard]] bool ovu_writePropertyList(const std::filesystem::path& file,
                                         const OVPlistValue& value,
                                         mode_t mode = kOVPrivateFileMode,
                                         OVError* error = nullptr);
