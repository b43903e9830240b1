#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/OVSettings.h"

// The user's own overrides of the programs' settings: one optional property list,
// <config root>/orvane/settings.plist, whose keys are the names of the settings:
//
//   dataRoot, keyStoreFolder, launchAgentsFolder, systemdUnitFolder, caBundle,
//   commandSigningKeyFile    absolute paths (text)
//   jobControlCommand,
//   urlOpenerCommand         a non-empty array of non-empty texts
//   appInstallFolders        an array of absolute paths (text)
//   commandSigningKeyOwner   the user id that owns the command signing key file (integer)
//   enrolmentDiscoveryHost   the host asked for the user's server when none was entered: a host
//                            name (letters, digits, hyphens, dots), an IPv4 address or an IPv6
//                            address in brackets, with a port 1-65535 if need be
//                            ("mdm.example.com:8443", "[2001:db8::1]:8443")
//
// A dataRoot given here moves the key store with it unless keyStoreFolder is given too, as a
// changed $XDG_DATA_HOME would. Both programs read the file once, at start.
//
// The file is trusted because it is the user's own: it is read only when it is a regular file
// owned by the user running the program that no other user may write. Nothing in it lets the
// user act as anyone else: the programs run as that user, and every override only changes what
// that user's own client trusts, runs or writes.

// <config root>/orvane/settings.plist; empty without a config root.
std::filesystem::path ovu_settingsFileURL(const OVSettings& settings);

// The settings of a program started in `environment`: the defaults, then the overrides of the
// settings file. Unknown keys, values of the wrong kind and a file that cannot be used are
// skipped, each with a line in `warnings`, because the logger is configured only once the
// settings are known. A missing file is no warning. A refused enrolmentDiscoveryHost, or a file
// that cannot be used at all, leaves the settings without a discovery host rather than with the
// built-in one: the discovery request carries the user's name.
OVSettings ovu_programSettings(const OVSettingsEnvironment& environment,
                               std::vector<std::string>* warnings);
