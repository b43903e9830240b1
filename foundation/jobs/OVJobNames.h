#pragma once

#include <filesystem>
#include <string>

#include "foundation/base/OVSettings.h"

// The names of the two launch jobs the client installs: Beaconer's and the runner's. Tidewell
// writes both, Beaconer rewrites the schedule of its own, and the local retire removes both, so
// all of them take the names from here.

inline constexpr const char* kOVBeaconerJobLabel = "com.orvane.mac.beaconer";
// The runner's label is this prefix followed by its mode ("user" or "root").
inline constexpr const char* kOVRunnerJobLabelPrefix = "com.orvane.mac.ovsr.";
// One runner job file whatever the mode.
inline constexpr const char* kOVRunnerJobName = "com.orvane.mac.ovsr";

// "com.orvane.mac.ovsr.<mode>"
std::string ovu_runnerJobLabel(const std::string& mode);

// <launch agents folder>/com.orvane.mac.beaconer.plist; empty without a launch agents folder.
std::filesystem::path ovu_beaconerJobFile(const OVSettings& settings);

// <launch agents folder>/com.orvane.mac.ovsr.plist; empty without a launch agents folder.
std::filesystem::path ovu_runnerJobFile(const OVSettings& settings);
