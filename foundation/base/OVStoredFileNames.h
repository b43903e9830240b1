#pragma once

#include <string_view>

// The files Beaconer and Tidewell keep or read, each in this one list: its name, its folder, its
// owner, what a retire does with it and what a damaged copy of it does. The table "Stored files"
// of docs/architecture.md describes the same files; tools/check-stored-files fails when the two
// disagree, so a new stored file is an entry here (and in kOVStoredFiles) and its row there. The
// list lives in foundation/base so that every module, the logger and the key store included,
// takes its names from here. Folders are made where the paths are (OVApplicationData,
// OVSettings); foundation/storage/OVStoredRecord.h reads and writes a record by its entry.

// The folder a stored file lives in, as the table's headings group them.
enum class OVStoredFolder {
  // <data root>/<bundle identifier>/
  ApplicationData,
  // <application data folder>/scripts/cache/apps/
  PackageCache,
  // <application data folder>/scripts/<owner>/..., shared with the runner
  ScriptsTree,
  // beside whichever file it belongs to
  BesideAnyFile,
  // a folder of its own: the configuration root, the key store, /etc, the programs' folder
  Elsewhere,
};

// What a retire does with the file.
enum class OVRetireAction {
  Keeps,
  // removed: by name from the application data folder, with the whole tree for the package cache
  // and the scripts tree, by its owner elsewhere (the identity, the job files)
  Removes,
  // rewritten without what belonged to the server (the push token, the user defaults)
  Changes,
};

// What a copy that can never be read does.
enum class OVDamagedCopy {
  // moved aside as "<name>.damaged" (ovu_setDamagedFileAside) and the record starts anew
  SetAside,
  // taken for no file; the next write replaces it
  WrittenOver,
  // left as found: read only, another's, or not ours to judge
  Left,
};

struct OVStoredFile {
  // The name as the table writes it; "<...>" marks a part that varies and "XXXXXX" the random
  // part of a temporary file.
  const char* name;
  OVStoredFolder folder;
  // The class or module that writes it, as its row names it.
  const char* owner;
  OVRetireAction retire;
  OVDamagedCopy damaged;
  // How the logs name a record that is set aside ("The <what> <file> is damaged ...").
  const char* what = "";
};

// The fixed text of `name` before the part that varies (all of it when nothing varies).
constexpr std::string_view ovu_storedNameBefore(std::string_view name) {
  const size_t varying = name.find_first_of('<');
  const size_t random = name.find("XXXXXX");
  return name.substr(0, varying < random ? varying : random);
}

// The fixed text of `name` after the part that varies (all of it when nothing varies).
constexpr std::string_view ovu_storedNameAfter(std::string_view name) {
  const size_t varying = name.rfind('>');
  if (varying != std::string_view::npos) return name.substr(varying + 1);
  const size_t random = name.rfind("XXXXXX");
  return random == std::string_view::npos ? name : name.substr(random + 6);
}

// In the application data folder.

// The enrolment record: Tidewell writes it, Beaconer reads it.
inline constexpr OVStoredFile kOVRegistrationFile{
    "registration.plist", OVStoredFolder::ApplicationData, "OVRegistrationModel",
    OVRetireAction::Removes, OVDamagedCopy::WrittenOver};
// Beaconer's check-in policy (hash, schedule, script policy), saved by every launch.
inline constexpr OVStoredFile kOVCheckinPolicyFile{"checkin.plist", OVStoredFolder::ApplicationData,
                                                   "OVCheckinPolicy", OVRetireAction::Removes,
                                                   OVDamagedCopy::WrittenOver};
// The script signing certificate the check-in policy keeps; without it the hash is dropped.
inline constexpr OVStoredFile kOVScriptSigningCertFile{
    "scriptsign.cer", OVStoredFolder::ApplicationData, "OVCheckinPolicy", OVRetireAction::Removes,
    OVDamagedCopy::WrittenOver};
// The agent-script registry (configurations and download states).
inline constexpr OVStoredFile kOVScriptRegistryFile{
    "scripts.plist",         OVStoredFolder::ApplicationData, "OVScriptConfigs",
    OVRetireAction::Removes, OVDamagedCopy::SetAside,         "script registry"};
// The push token Tidewell stores and Beaconer reports.
inline constexpr OVStoredFile kOVPushTokenFile{"apns.plist", OVStoredFolder::ApplicationData,
                                               "OVAPNSToken", OVRetireAction::Changes,
                                               OVDamagedCopy::WrittenOver};
// Runner files that could not leave a watched folder, so that they start no more launches.
inline constexpr OVStoredFile kOVStuckRunnerFilesFile{
    "StuckRunnerFiles.plist", OVStoredFolder::ApplicationData, "OVStuckRunnerFiles",
    OVRetireAction::Keeps,    OVDamagedCopy::SetAside,         "record of the stuck runner files"};
// The log files: "<base>[_<program>][_root][<nnnn>]<extension>" (OVLog rolls them).
inline constexpr OVStoredFile kOVLogFile{"ovlog.txt", OVStoredFolder::ApplicationData, "OVLog",
                                         OVRetireAction::Keeps, OVDamagedCopy::Left};
// Tidewell's single-instance lock, always here whatever the environment, so that every start
// for the home meets it; it notes the running instance's socket.
inline constexpr OVStoredFile kOVTidewellInstanceLockFile{
    "Tidewell.instance.lock", OVStoredFolder::ApplicationData, "OVSingleInstance",
    OVRetireAction::Keeps, OVDamagedCopy::WrittenOver};
// Tidewell's single-instance socket (in the runtime folder when there is one).
inline constexpr OVStoredFile kOVTidewellInstanceSocketFile{
    "Tidewell.instance", OVStoredFolder::ApplicationData, "OVSingleInstance", OVRetireAction::Keeps,
    OVDamagedCopy::WrittenOver};
// Held by a Beaconer launch while it changes the home's records, so two launches take turns.
inline constexpr OVStoredFile kOVBeaconerLaunchLockFile{
    "Beaconer.lock", OVStoredFolder::ApplicationData, "OVLaunchLock", OVRetireAction::Keeps,
    OVDamagedCopy::Left};

// In the package cache folder.

// The package registry, a keyed archive.
inline constexpr OVStoredFile kOVPackageRegistryFile{
    "PackageInfo.plist",     OVStoredFolder::PackageCache, "OVPackageInfoList",
    OVRetireAction::Removes, OVDamagedCopy::SetAside,      "package registry"};
// The registry's kept description, so that a launch with nothing due need not read the registry.
inline constexpr OVStoredFile kOVPackageRegistryDescriptionFile{
    "PackageInfo.description", OVStoredFolder::PackageCache, "OVPackageInfoList",
    OVRetireAction::Removes, OVDamagedCopy::WrittenOver};
// The registry's packages in progress, so that a check-in need not read the registry to find them.
inline constexpr OVStoredFile kOVPackageRegistryInProgressFile{
    "PackageInfo.inprogress", OVStoredFolder::PackageCache, "OVPackageInfoList",
    OVRetireAction::Removes, OVDamagedCopy::WrittenOver};
// When each package was taken in hand and handed to the runner.
inline constexpr OVStoredFile kOVPackageHandoffsFile{
    "PackageHandoffs.plist", OVStoredFolder::PackageCache, "OVPackageHandoffs",
    OVRetireAction::Removes, OVDamagedCopy::SetAside,      "record of the package hand-offs"};
// The changes to the hand-off record since it was last written whole.
inline constexpr OVStoredFile kOVPackageHandoffsJournalFile{
    "PackageHandoffs.journal", OVStoredFolder::PackageCache, "OVPackageHandoffs",
    OVRetireAction::Removes,   OVDamagedCopy::SetAside,      "journal of the package hand-offs"};
// A download on its way; once whole it loses the leading ".".
inline constexpr OVStoredFile kOVPartialDownloadFile{
    ".OVDownload_XXXXXX.tmp", OVStoredFolder::PackageCache, "OVDownloadManager",
    OVRetireAction::Removes, OVDamagedCopy::Left};

// In the scripts tree, shared with the runner.

// The forced check-in marker in the user runner output folder.
inline constexpr OVStoredFile kOVForceCheckinFile{
    "force_checkin.plist", OVStoredFolder::ScriptsTree, "OVForceCheckinMarker",
    OVRetireAction::Removes, OVDamagedCopy::Left};
// The script signing certificate handed to the runner, in the root runner input folder.
inline constexpr OVStoredFile kOVCertificateUpdateFile{
    "updateCert.plist", OVStoredFolder::ScriptsTree, "OVCheckinPolicy", OVRetireAction::Removes,
    OVDamagedCopy::Left};
// A command file, and the runner's answer to it under the same name.
inline constexpr OVStoredFile kOVCommandFile{"command_<identifier>.plist",
                                             OVStoredFolder::ScriptsTree, "foundation/runner/",
                                             OVRetireAction::Removes, OVDamagedCopy::Left};
// A wrapped script for the runner.
inline constexpr OVStoredFile kOVWrappedScriptFile{"<scriptUUID>.plist",
                                                   OVStoredFolder::ScriptsTree, "wrapped script",
                                                   OVRetireAction::Removes, OVDamagedCopy::Left};
// The runner's result of a script.
inline constexpr OVStoredFile kOVScriptResultFile{"result_<scriptUUID>.plist",
                                                  OVStoredFolder::ScriptsTree, "the runner",
                                                  OVRetireAction::Removes, OVDamagedCopy::Left};

// Beside any file.

// The new content of "<name>" until its writer renames it into place.
inline constexpr OVStoredFile kOVStagedCopyFile{".<name>.XXXXXX", OVStoredFolder::BesideAnyFile,
                                                "the writer of", OVRetireAction::Keeps,
                                                OVDamagedCopy::Left};
// A damaged record set aside: "<name>.damaged", then "<name>.damaged.2" and so on.
inline constexpr OVStoredFile kOVDamagedCopyFile{"<name>.damaged", OVStoredFolder::BesideAnyFile,
                                                 "the record's reader", OVRetireAction::Keeps,
                                                 OVDamagedCopy::Left};

// Elsewhere.

// The user defaults of the client's domain, in the configuration root ("<domain>.plist").
inline constexpr OVStoredFile kOVUserDefaultsFile{
    "com.orvane.tidewell.plist", OVStoredFolder::Elsewhere, "OVUserDefaults",
    OVRetireAction::Changes,     OVDamagedCopy::SetAside,   "user defaults file"};
// The lock file beside the user defaults, and beside any file that several processes change.
inline constexpr OVStoredFile kOVUserDefaultsLockFile{"com.orvane.tidewell.plist.lock",
                                                      OVStoredFolder::Elsewhere, "both programs",
                                                      OVRetireAction::Keeps, OVDamagedCopy::Left};
// The client identity in the key store: the private key, then the certificate, as PEM.
inline constexpr OVStoredFile kOVClientIdentityFile{
    "OrvaneClientIdentity.pem", OVStoredFolder::Elsewhere, "enrolment", OVRetireAction::Removes,
    OVDamagedCopy::WrittenOver};
// A job file in the LaunchAgents folder, "<label>.plist".
inline constexpr OVStoredFile kOVJobFile{"<label>.plist", OVStoredFolder::Elsewhere,
                                         "foundation/jobs/", OVRetireAction::Removes,
                                         OVDamagedCopy::Left};
// The systemd units a job becomes.
inline constexpr OVStoredFile kOVSystemdUnitFile{"<label>.{service,timer,path}",
                                                 OVStoredFolder::Elsewhere, "OVSystemdJobControl",
                                                 OVRetireAction::Keeps, OVDamagedCopy::WrittenOver};
// Overrides of the settings in the configuration folder, read by both programs.
inline constexpr OVStoredFile kOVSettingsFile{"settings.plist", OVStoredFolder::Elsewhere,
                                              "the user", OVRetireAction::Keeps,
                                              OVDamagedCopy::Left};
// The silent-enrolment file an administrator leaves for a user.
inline constexpr OVStoredFile kOVSilentRegistrationFile{"complete.plist", OVStoredFolder::Elsewhere,
                                                        "the administrator", OVRetireAction::Keeps,
                                                        OVDamagedCopy::Left};
// The key that signs the files Beaconer hands the privileged runner.
inline constexpr OVStoredFile kOVCommandSigningKeyFile{
    "com.orvane.deskhand.certkey", OVStoredFolder::Elsewhere, "the administrator",
    OVRetireAction::Keeps, OVDamagedCopy::Left};
// The app store's certificate and key, among the key store's PEM files.
inline constexpr OVStoredFile kOVAppStoreCertificateFile{"*.pem", OVStoredFolder::Elsewhere,
                                                         "the app store", OVRetireAction::Keeps,
                                                         OVDamagedCopy::Left};
// The bundle's identity and versions, beside the programs.
inline constexpr OVStoredFile kOVInfoPlistFile{"Info.plist", OVStoredFolder::Elsewhere, "the build",
                                               OVRetireAction::Keeps, OVDamagedCopy::Left};
// The server preset the package may carry, beside the programs.
inline constexpr OVStoredFile kOVServerPresetFile{"deskhand.plist", OVStoredFolder::Elsewhere,
                                                  "the package", OVRetireAction::Keeps,
                                                  OVDamagedCopy::Left};

// Every entry above, in the order of the table.
inline constexpr const OVStoredFile* kOVStoredFiles[] = {
    &kOVRegistrationFile,
    &kOVCheckinPolicyFile,
    &kOVScriptSigningCertFile,
    &kOVScriptRegistryFile,
    &kOVPushTokenFile,
    &kOVStuckRunnerFilesFile,
    &kOVLogFile,
    &kOVTidewellInstanceLockFile,
    &kOVTidewellInstanceSocketFile,
    &kOVBeaconerLaunchLockFile,
    &kOVPackageRegistryFile,
    &kOVPackageRegistryDescriptionFile,
    &kOVPackageRegistryInProgressFile,
    &kOVPackageHandoffsFile,
    &kOVPackageHandoffsJournalFile,
    &kOVPartialDownloadFile,
    &kOVForceCheckinFile,
    &kOVCertificateUpdateFile,
    &kOVCommandFile,
    &kOVWrappedScriptFile,
    &kOVScriptResultFile,
    &kOVStagedCopyFile,
    &kOVDamagedCopyFile,
    &kOVUserDefaultsFile,
    &kOVUserDefaultsLockFile,
    &kOVClientIdentityFile,
    &kOVJobFile,
    &kOVSystemdUnitFile,
    &kOVSettingsFile,
    &kOVSilentRegistrationFile,
    &kOVCommandSigningKeyFile,
    &kOVAppStoreCertificateFile,
    &kOVInfoPlistFile,
    &kOVServerPresetFile,
};

// The names the code spells, each taken from its entry.

inline constexpr const char* kOVRegistrationFileName = kOVRegistrationFile.name;
inline constexpr const char* kOVCheckinPolicyFileName = kOVCheckinPolicyFile.name;
inline constexpr const char* kOVScriptSigningCertFileName = kOVScriptSigningCertFile.name;
inline constexpr const char* kOVScriptRegistryFileName = kOVScriptRegistryFile.name;
inline constexpr const char* kOVPushTokenFileName = kOVPushTokenFile.name;
inline constexpr const char* kOVStuckRunnerFilesFileName = kOVStuckRunnerFilesFile.name;
inline constexpr std::string_view kOVLogFileBaseName =
    std::string_view(kOVLogFile.name).substr(0, std::string_view(kOVLogFile.name).rfind('.'));
inline constexpr std::string_view kOVLogFileExtension =
    std::string_view(kOVLogFile.name).substr(kOVLogFileBaseName.size());
inline constexpr const char* kOVTidewellInstanceSocketName = kOVTidewellInstanceSocketFile.name;
inline constexpr const char* kOVTidewellInstanceLockName = kOVTidewellInstanceLockFile.name;
inline constexpr const char* kOVBeaconerLaunchLockName = kOVBeaconerLaunchLockFile.name;
inline constexpr const char* kOVPackageRegistryFileName = kOVPackageRegistryFile.name;
inline constexpr const char* kOVPackageRegistryDescriptionFileName =
    kOVPackageRegistryDescriptionFile.name;
inline constexpr const char* kOVPackageRegistryInProgressFileName =
    kOVPackageRegistryInProgressFile.name;
inline constexpr const char* kOVPackageHandoffsFileName = kOVPackageHandoffsFile.name;
inline constexpr const char* kOVPackageHandoffsJournalFileName = kOVPackageHandoffsJournalFile.name;
inline constexpr std::string_view kOVPartialDownloadPrefix =
    ovu_storedNameBefore(kOVPartialDownloadFile.name);
inline constexpr std::string_view kOVPartialDownloadSuffix =
    ovu_storedNameAfter(kOVPartialDownloadFile.name);
inline constexpr const char* kOVForceCheckinFileName = kOVForceCheckinFile.name;
inline constexpr std::string_view kOVCertificateUpdateFileName = kOVCertificateUpdateFile.name;
// "<prefix>_<command identifier>.plist"
inline constexpr std::string_view kOVCommandFileNamePrefix =
    ovu_storedNameBefore(kOVCommandFile.name)
        .substr(0, ovu_storedNameBefore(kOVCommandFile.name).rfind('_'));
inline constexpr std::string_view kOVDamagedCopySuffix =
    ovu_storedNameAfter(kOVDamagedCopyFile.name);
// "<file><extension>"
inline constexpr std::string_view kOVLockFileExtension =
    std::string_view(kOVUserDefaultsLockFile.name)
        .substr(std::string_view(kOVUserDefaultsLockFile.name).rfind('.'));
inline constexpr const char* kOVClientIdentityFileName = kOVClientIdentityFile.name;
inline constexpr std::string_view kOVJobFileExtension = ovu_storedNameAfter(kOVJobFile.name);
inline constexpr const char* kOVSettingsFileName = kOVSettingsFile.name;
inline constexpr const char* kOVSilentRegistrationFileName = kOVSilentRegistrationFile.name;
inline constexpr const char* kOVCommandSigningKeyFileName = kOVCommandSigningKeyFile.name;
inline constexpr const char* kOVInfoPlistFileName = kOVInfoPlistFile.name;
inline constexpr const char* kOVServerPresetFileName = kOVServerPresetFile.name;
