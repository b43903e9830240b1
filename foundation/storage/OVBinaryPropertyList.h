#pragma once

#include <optional>
#include <string>

#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"

// The binary property-list bytes (format "bplist00", version 1.0) of `value`: the form of the
// files Beaconer and the privileged runner exchange. Nothing when the library cannot write it.
std::optional<std::string> ovu_propertyListBinaryData(const OVPlistValue& value,
                                                      OVError* error = nullptr);
