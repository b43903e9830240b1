#pragma once

#include <filesystem>
#include <optional>

#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"

// The forced check-in marker: "force_checkin.plist" in the user runner output folder, a
// dictionary whose "initiatedByServer" tells whether the server asked for the check-in through a
// push, or the user did. Tidewell writes it; because that folder is watched by Beaconer's job,
// writing it starts Beaconer, which reads and deletes it.

inline constexpr const char* kOVForceCheckinFileName = "force_checkin.plist";
inline constexpr const char* kOVForceCheckinInitiatedByServerKey = "initiatedByServer";

// <application data folder>/scripts/user/output/force_checkin.plist; empty without an
// application data folder.
std::filesystem::path ovu_forceCheckinFileURL(const OVSettings& settings);

// Takes the marker: its dictionary, in any property-list format, or nothing when there is no
// marker or it is not a dictionary. The file is deleted either way, so a damaged marker cannot
// force every later launch. Creates the user runner output folder when it is missing.
std::optional<OVPlistDictionary> getForceCheckinInfo(const OVSettings& settings);

// "initiatedByServer" of the marker as a boolean, read as the user defaults read one (a true
// boolean, a non-zero number, or "YES", "yes", "true", "1"); false without a marker.
bool ovu_isForcedByServer(const std::optional<OVPlistDictionary>& marker);
