#pragma once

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

// Files of the application data folder that Beaconer keeps and a retire removes (the
// registration record's is OVRegistrationModel::kFileName).
inline constexpr const char* kOVCheckinPolicyFileName = "checkin.plist";
inline constexpr const char* kOVScriptSigningCertFileName = "scriptsign.cer";
inline constexpr const char* kOVScriptRegistryFileName = "scripts.plist";
