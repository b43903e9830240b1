#pragma once

#include <string_view>

// The names of the files Beaconer and Tidewell keep or read, each in this one place, so that a
// new stored file is seen beside every other and two modules never spell one name twice. What
// each file holds, who writes it and what a damaged copy does is the table "Stored files" of
// docs/architecture.md; a new name here comes with its row there. The names live in
// foundation/base so that every module, the logger and the key store included, takes them from
// here. Folders are named where the paths are made (OVApplicationData, OVSettings).

// The application data folder (<data root>/<bundle identifier>/).

// The enrolment record: Tidewell writes it, Beaconer reads it, a retire removes it.
inline constexpr const char* kOVRegistrationFileName = "registration.plist";
// Beaconer's check-in policy (hash, schedule, script policy), saved by every launch.
inline constexpr const char* kOVCheckinPolicyFileName = "checkin.plist";
// The script signing certificate the check-in policy keeps; without it the hash is dropped.
inline constexpr const char* kOVScriptSigningCertFileName = "scriptsign.cer";
// The agent-script registry (configurations and download states).
inline constexpr const char* kOVScriptRegistryFileName = "scripts.plist";
// The push token Tidewell stores and Beaconer reports.
inline constexpr const char* kOVPushTokenFileName = "apns.plist";
// Runner files that could not leave a watched folder, so that they start no more launches.
inline constexpr const char* kOVStuckRunnerFilesFileName = "StuckRunnerFiles.plist";
// The log files: "<base>[_<program>][_root][<nnnn>]<extension>" (OVLog rolls them).
inline constexpr const char* kOVLogFileBaseName = "ovlog";
inline constexpr const char* kOVLogFileExtension = ".txt";
// Tidewell's single-instance socket (in the runtime folder when there is one).
inline constexpr const char* kOVTidewellInstanceSocketName = "Tidewell.instance";
// Tidewell's single-instance lock, always here whatever the environment, so that every start
// for the home meets it; it notes the running instance's socket.
inline constexpr const char* kOVTidewellInstanceLockName = "Tidewell.instance.lock";
// Held by a Beaconer launch while it changes the home's records, so two launches take turns.
inline constexpr const char* kOVBeaconerLaunchLockName = "Beaconer.lock";

// The package cache folder (<application data folder>/scripts/cache/apps/).

// The package registry, a keyed archive.
inline constexpr const char* kOVPackageRegistryFileName = "PackageInfo.plist";
// The registry's kept description, so that a launch with nothing due need not read the registry.
inline constexpr const char* kOVPackageRegistryDescriptionFileName = "PackageInfo.description";
// When each package was taken in hand and handed to the runner.
inline constexpr const char* kOVPackageHandoffsFileName = "PackageHandoffs.plist";
// The changes to the hand-off record since it was last written whole.
inline constexpr const char* kOVPackageHandoffsJournalFileName = "PackageHandoffs.journal";
// A download on its way is "<prefix>XXXXXX<suffix>"; once whole it loses the leading ".".
inline constexpr const char* kOVPartialDownloadPrefix = ".OVDownload_";
inline constexpr const char* kOVPartialDownloadSuffix = ".tmp";

// The scripts tree (<application data folder>/scripts/<owner>/...), shared with the runner.

// The forced check-in marker in the user runner output folder.
inline constexpr const char* kOVForceCheckinFileName = "force_checkin.plist";
// The script signing certificate handed to the runner, in the root runner input folder.
inline constexpr std::string_view kOVCertificateUpdateFileName = "updateCert.plist";
// A command file and the runner's answer to it are "<prefix>_<command identifier>.plist".
inline constexpr std::string_view kOVCommandFileNamePrefix = "command";

// Beside any record.

// A damaged record set aside: "<name><suffix>", then "<name><suffix>.2" and so on.
inline constexpr std::string_view kOVDamagedCopySuffix = ".damaged";
// The lock file beside a file that several processes change ("<file><extension>").
inline constexpr const char* kOVLockFileExtension = ".lock";

// The key store folder.

// The client identity: the private key, then the certificate, as PEM.
inline constexpr const char* kOVClientIdentityFileName = "OrvaneClientIdentity.pem";

// The configuration folder (<config root>/orvane/), read only.

// Overrides of the settings, read by both programs.
inline constexpr const char* kOVSettingsFileName = "settings.plist";

// The programs' folder, read only.

// The bundle's identity and versions.
inline constexpr const char* kOVInfoPlistFileName = "Info.plist";
// The server preset the package may carry.
inline constexpr const char* kOVServerPresetFileName = "deskhand.plist";
