#pragma once

#include <filesystem>
#include <optional>

#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVForceCheckinMarker.h"

// Beaconer's side of the forced check-in marker (OVForceCheckinMarker.h): it takes the marker
// at launch.

// Takes the marker: its dictionary, in any property-list format; an empty dictionary when the
// marker exists but cannot be read as one (its presence still asks for a check-in, not one
// initiated by the server); nothing when there is no marker. The file is deleted either way,
// so a damaged marker cannot force every later launch; one that cannot be deleted is recorded
// as stuck (OVStuckRunnerFiles) and forces no later launch while it stays as it is. Creates the
// user runner output folder when it is missing.
std::optional<OVPlistDictionary> getForceCheckinInfo(const OVSettings& settings);

// "initiatedByServer" of the marker as a boolean, read as the user defaults read one (a true
// boolean, a non-zero number, or "YES", "yes", "true", "1"); false without a marker.
bool ovu_isForcedByServer(const std::optional<OVPlistDictionary>& marker);
