#pragma once

#include <plist/plist.h>

#include <memory>

#include "foundation/base/OVPlistValue.h"

// libplist trees for the property-list writers of this folder; not for use elsewhere.

struct OVPlistNodeDeleter {
  void operator()(void* node) const { plist_free(node); }
};
using OVPlistNodePtr = std::unique_ptr<void, OVPlistNodeDeleter>;

// A new libplist tree holding `value`; the caller owns it.
plist_t ovu_newPlistNode(const OVPlistValue& value);
