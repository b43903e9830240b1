#pragma once

#include <filesystem>

#include "foundation/base/OVSettings.h"
#include "foundation/base/OVStoredFileNames.h"

// The forced check-in marker: "force_checkin.plist" in the user runner output folder, a
// dictionary whose "initiatedByServer" tells whether the server asked for the check-in through a
// push, or the user did. Tidewell writes it; because that folder is watched by Beaconer's job,
// writing it starts Beaconer, which reads and deletes it.

inline constexpr const char* kOVForceCheckinInitiatedByServerKey = "initiatedByServer";

// <application data folder>/scripts/user/output/force_checkin.plist; empty without an
// application data folder.
std::filesystem::path ovu_forceCheckinFileURL(const OVSettings& settings);
