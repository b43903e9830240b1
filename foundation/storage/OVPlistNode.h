#pragma once

#include <plist/plist.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/OVPlistValue.h"

// libplist trees for the property-list readers and writers of this folder; not for use
// elsewhere.

struct OVPlistNodeDeleter {
  void operator()(void* node) const { plist_free(node); }
};
using OVPlistNodePtr = std::unique_ptr<void, OVPlistNodeDeleter>;

// A new libplist tree holding `value`; the caller owns it.
plist_t ovu_newPlistNode(const OVPlistValue& value);

// The items of a libplist array, in order, in time linear in their number: plist_array_get_item
// walks the array from its start when libplist read it from a binary property list.
std::vector<plist_t> ovu_plistArrayItems(plist_t array);

// The entries of a libplist dictionary, in order: each key, copied, and its value.
std::vector<std::pair<std::string, plist_t>> ovu_plistDictEntries(plist_t dictionary);
