#pragma once

// The names of stored files are in foundation/base/OVStoredFileNames.h.
#include "foundation/base/OVStoredFileNames.h"

// Names that Beaconer and Tidewell both use for what one writes and the other reads, each with
// its one home here.

// User defaults.
// The web app store page: Beaconer saves it from its configuration, Tidewell shows it.
inline constexpr const char* kOVAppStorePageURLKey = "AppStorePageURL";
// The server the user enrolled with: the enrolment remembers it, a retire keeps it.
inline constexpr const char* kOVServerDefaultKey = "ORBServer";
// The server name the wizard saves and the About window shows.
inline constexpr const char* kOVServerNameKey = "ServerName";
// The user name the wizard saves and the About window shows.
inline constexpr const char* kOVRegisteredUserNameKey = "RegisteredUserName";
