#pragma once

#include <string_view>

// The files Beaconer and Tidewell keep or read, each in this one list: its name in its parts, its
// folder and what a retire does with it. The table "Stored files" of docs/architecture.md
// describes the same files, and also who owns each and what a damaged copy of it does, which
// each owner's header says and its tests hold; tools/check-stored-files fails when the list and
// the table disagree, so a new stored file is an entry here (and in kOVStoredFiles) and its row
// there. The list lives in foundation/base so that every module, the logger and the key store
// included, takes its names from here. Folders are made where the paths are (OVApplicationData,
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

struct OVStoredFile {
  // The name as the table writes it, in its parts: the fixed text before the part that varies
  // (the whole name when nothing varies), that part ("<...>" says what it is, "XXXXXX" is
  // random), the fixed text after it and, for a staged copy, the random part that ends it.
  const char* name = "";
  const char* varying = "";
  const char* after = "";
  const char* random = "";
  // Both written out in every entry, as tools/check-stored-files reads them.
  OVStoredFolder folder;
  OVRetireAction retire;
  // How the logs name a record (OVStoredRecord: "The <what> <file> is damaged ...").
  const char* what = "";
};

// In the application data folder.

// The enrolment record: Tidewell writes it, Beaconer reads it.
inline constexpr OVStoredFile kOVRegistrationFile{.name = "registration.plist",
                                                  .folder = OVStoredFolder::ApplicationData,
                                                  .retire = OVRetireAction::Removes};
// Beaconer's check-in policy (hash, schedule, script policy), saved by every launch.
inline constexpr OVStoredFile kOVCheckinPolicyFile{.name = "checkin.plist",
                                                   .folder = OVStoredFolder::ApplicationData,
                                                   .retire = OVRetireAction::Removes};
// The policy's previous content, which its next save writes over and puts in place of
// checkin.plist (ovu_writeFileThroughSpare).
inline constexpr OVStoredFile kOVCheckinPolicySpareFile{.name = ".checkin.plist.spare",
                                                        .folder = OVStoredFolder::ApplicationData,
                                                        .retire = OVRetireAction::Removes};
// The script signing certificate the check-in policy keeps; without it the hash is dropped.
inline constexpr OVStoredFile kOVScriptSigningCertFile{.name = "scriptsign.cer",
                                                       .folder = OVStoredFolder::ApplicationData,
                                                       .retire = OVRetireAction::Removes};
// The agent-script registry (configurations and download states).
inline constexpr OVStoredFile kOVScriptRegistryFile{.name = "scripts.plist",
                                                    .folder = OVStoredFolder::ApplicationData,
                                                    .retire = OVRetireAction::Removes,
                                                    .what = "script registry"};
// The push token Tidewell stores and Beaconer reports.
inline constexpr OVStoredFile kOVPushTokenFile{.name = "apns.plist",
                                               .folder = OVStoredFolder::ApplicationData,
                                               .retire = OVRetireAction::Changes};
// Runner files that could not leave a watched folder, so that they start no more launches.
inline constexpr OVStoredFile kOVStuckRunnerFilesFile{.name = "StuckRunnerFiles.plist",
                                                      .folder = OVStoredFolder::ApplicationData,
                                                      .retire = OVRetireAction::Keeps,
                                                      .what = "record of the stuck runner files"};
// Packages refused from install commands whose failure the server has not taken yet.
inline constexpr OVStoredFile kOVPackageRefusalsFile{.name = "PackageRefusals.plist",
                                                     .folder = OVStoredFolder::ApplicationData,
                                                     .retire = OVRetireAction::Removes,
                                                     .what = "record of the package refusals"};
// What the package registry's records have no room for: the install command of each package on
// its way to the runner, and why a package failed.
inline constexpr OVStoredFile kOVPackageNotesFile{.name = "PackageNotes.plist",
                                                  .folder = OVStoredFolder::ApplicationData,
                                                  .retire = OVRetireAction::Removes,
                                                  .what = "record of the packages' notes"};
// The list of the package registry, written whole by a launch that checks in while the settings
// ask for it (listPackageRegistry).
inline constexpr OVStoredFile kOVPackageRegistryListFile{.name = "PackageRegistry.txt",
                                                         .folder = OVStoredFolder::ApplicationData,
                                                         .retire = OVRetireAction::Removes};
// The log files: "<base>[_<program>][_root][<nnnn>]<extension>" (OVLog rolls them).
inline constexpr OVStoredFile kOVLogFile{.name = "ovlog",
                                         .after = ".txt",
                                         .folder = OVStoredFolder::ApplicationData,
                                         .retire = OVRetireAction::Keeps};
// Tidewell's single-instance lock, always here whatever the environment, so that every start
// for the home meets it; it notes the running instance's socket.
inline constexpr OVStoredFile kOVTidewellInstanceLockFile{.name = "Tidewell.instance.lock",
                                                          .folder = OVStoredFolder::ApplicationData,
                                                          .retire = OVRetireAction::Keeps};
// Tidewell's single-instance socket (in the runtime folder when there is one).
inline constexpr OVStoredFile kOVTidewellInstanceSocketFile{
    .name = "Tidewell.instance",
    .folder = OVStoredFolder::ApplicationData,
    .retire = OVRetireAction::Keeps};
// Held by a Beaconer launch while it changes the home's records, so two launches take turns.
inline constexpr OVStoredFile kOVBeaconerLaunchLockFile{.name = "Beaconer.lock",
                                                        .folder = OVStoredFolder::ApplicationData,
                                                        .retire = OVRetireAction::Keeps};

// In the package cache folder.

// The package registry, a keyed archive.
inline constexpr OVStoredFile kOVPackageRegistryFile{.name = "PackageInfo.plist",
                                                     .folder = OVStoredFolder::PackageCache,
                                                     .retire = OVRetireAction::Removes,
                                                     .what = "package registry"};
// The package ledger's transitions since the registry was last written whole.
inline constexpr OVStoredFile kOVPackageLedgerJournalFile{.name = "PackageLedger.journal",
                                                          .folder = OVStoredFolder::PackageCache,
                                                          .retire = OVRetireAction::Removes,
                                                          .what = "journal of the package ledger"};
// What the ledger knows of its records without reading them, checked for the files as they are.
inline constexpr OVStoredFile kOVPackageLedgerSnapshotFile{.name = "PackageLedger.snapshot",
                                                           .folder = OVStoredFolder::PackageCache,
                                                           .retire = OVRetireAction::Removes};
// The bundle identifiers' checksums with their states, trusted only through the snapshot.
inline constexpr OVStoredFile kOVPackageLedgerKeysFile{.name = "PackageLedger.keys",
                                                       .folder = OVStoredFolder::PackageCache,
                                                       .retire = OVRetireAction::Removes};
// The checksums of the records' other texts, read only to count a new record's texts; trusted
// only through the snapshot.
inline constexpr OVStoredFile kOVPackageLedgerTextsFile{.name = "PackageLedger.texts",
                                                        .folder = OVStoredFolder::PackageCache,
                                                        .retire = OVRetireAction::Removes};
// The files below are an older layout's, read once and removed when the home moves.
// The changes to the package registry since it was last written whole.
inline constexpr OVStoredFile kOVPackageRegistryJournalFile{
    .name = "PackageInfo.journal",
    .folder = OVStoredFolder::PackageCache,
    .retire = OVRetireAction::Removes,
    .what = "journal of the package registry"};
// The registry's kept description, so that a launch with nothing due need not read the registry.
inline constexpr OVStoredFile kOVPackageRegistryDescriptionFile{
    .name = "PackageInfo.description",
    .folder = OVStoredFolder::PackageCache,
    .retire = OVRetireAction::Removes};
// The registry's packages in progress, so that a check-in need not read the registry to find them.
inline constexpr OVStoredFile kOVPackageRegistryInProgressFile{
    .name = "PackageInfo.inprogress",
    .folder = OVStoredFolder::PackageCache,
    .retire = OVRetireAction::Removes};
// The registry's index: its records' count and keys, so that an add need not read the registry.
inline constexpr OVStoredFile kOVPackageRegistryIndexFile{.name = "PackageInfo.index",
                                                          .folder = OVStoredFolder::PackageCache,
                                                          .retire = OVRetireAction::Removes};
// When each package was taken in hand and handed to the runner.
inline constexpr OVStoredFile kOVPackageHandoffsFile{.name = "PackageHandoffs.plist",
                                                     .folder = OVStoredFolder::PackageCache,
                                                     .retire = OVRetireAction::Removes,
                                                     .what = "record of the package hand-offs"};
// The changes to the hand-off record since it was last written whole.
inline constexpr OVStoredFile kOVPackageHandoffsJournalFile{
    .name = "PackageHandoffs.journal",
    .folder = OVStoredFolder::PackageCache,
    .retire = OVRetireAction::Removes,
    .what = "journal of the package hand-offs"};
// A download on its way; once whole it loses the leading ".".
inline constexpr OVStoredFile kOVPartialDownloadFile{.name = ".OVDownload_",
                                                     .varying = "XXXXXX",
                                                     .after = ".tmp",
                                                     .folder = OVStoredFolder::PackageCache,
                                                     .retire = OVRetireAction::Removes};

// In the scripts tree, shared with the runner.

// The forced check-in marker in the user runner output folder.
inline constexpr OVStoredFile kOVForceCheckinFile{.name = "force_checkin.plist",
                                                  .folder = OVStoredFolder::ScriptsTree,
                                                  .retire = OVRetireAction::Removes};
// The script signing certificate handed to the runner, in the root runner input folder.
inline constexpr OVStoredFile kOVCertificateUpdateFile{.name = "updateCert.plist",
                                                       .folder = OVStoredFolder::ScriptsTree,
                                                       .retire = OVRetireAction::Removes};
// A command file, and the runner's answer to it under the same name.
inline constexpr OVStoredFile kOVCommandFile{.name = "command_",
                                             .varying = "<identifier>",
                                             .after = ".plist",
                                             .folder = OVStoredFolder::ScriptsTree,
                                             .retire = OVRetireAction::Removes};
// A wrapped script for the runner.
inline constexpr OVStoredFile kOVWrappedScriptFile{.name = "",
                                                   .varying = "<scriptUUID>",
                                                   .after = ".plist",
                                                   .folder = OVStoredFolder::ScriptsTree,
                                                   .retire = OVRetireAction::Removes};
// The runner's result of a script.
inline constexpr OVStoredFile kOVScriptResultFile{.name = "result_",
                                                  .varying = "<scriptUUID>",
                                                  .after = ".plist",
                                                  .folder = OVStoredFolder::ScriptsTree,
                                                  .retire = OVRetireAction::Removes};

// Beside any file.

// The new content of "<name>" until its writer renames it into place.
inline constexpr OVStoredFile kOVStagedCopyFile{.name = ".",
                                                .varying = "<name>",
                                                .after = ".",
                                                .random = "XXXXXX",
                                                .folder = OVStoredFolder::BesideAnyFile,
                                                .retire = OVRetireAction::Keeps};
// A damaged record set aside: "<name>.damaged", then "<name>.damaged.2" and so on.
inline constexpr OVStoredFile kOVDamagedCopyFile{.name = "",
                                                 .varying = "<name>",
                                                 .after = ".damaged",
                                                 .folder = OVStoredFolder::BesideAnyFile,
                                                 .retire = OVRetireAction::Keeps};

// Elsewhere.

// The user defaults of the client's domain, in the configuration root ("<domain>.plist").
inline constexpr OVStoredFile kOVUserDefaultsFile{.name = "com.orvane.tidewell.plist",
                                                  .folder = OVStoredFolder::Elsewhere,
                                                  .retire = OVRetireAction::Changes,
                                                  .what = "user defaults file"};
// The lock file beside the user defaults, and beside any file that several processes change.
inline constexpr OVStoredFile kOVUserDefaultsLockFile{.name = "com.orvane.tidewell.plist",
                                                      .after = ".lock",
                                                      .folder = OVStoredFolder::Elsewhere,
                                                      .retire = OVRetireAction::Keeps};
// The client identity in the key store: the private key, then the certificate, as PEM.
inline constexpr OVStoredFile kOVClientIdentityFile{.name = "OrvaneClientIdentity.pem",
                                                    .folder = OVStoredFolder::Elsewhere,
                                                    .retire = OVRetireAction::Removes};
// Beside it: the size and checksum of the identity file as last written or found sound.
inline constexpr OVStoredFile kOVClientIdentityChecksumFile{.name = "OrvaneClientIdentity.checksum",
                                                            .folder = OVStoredFolder::Elsewhere,
                                                            .retire = OVRetireAction::Removes};
// A job file in the LaunchAgents folder, "<label>.plist".
inline constexpr OVStoredFile kOVJobFile{.name = "",
                                         .varying = "<label>",
                                         .after = ".plist",
                                         .folder = OVStoredFolder::Elsewhere,
                                         .retire = OVRetireAction::Removes};
// The systemd units a job becomes.
inline constexpr OVStoredFile kOVSystemdUnitFile{.name = "",
                                                 .varying = "<label>",
                                                 .after = ".{service,timer,path}",
                                                 .folder = OVStoredFolder::Elsewhere,
                                                 .retire = OVRetireAction::Keeps};
// Overrides of the settings in the configuration folder, read by both programs.
inline constexpr OVStoredFile kOVSettingsFile{
    .name = "settings.plist", .folder = OVStoredFolder::Elsewhere, .retire = OVRetireAction::Keeps};
// The silent-enrolment file an administrator leaves for a user.
inline constexpr OVStoredFile kOVSilentRegistrationFile{
    .name = "complete.plist", .folder = OVStoredFolder::Elsewhere, .retire = OVRetireAction::Keeps};
// The key that signs the files Beaconer hands the privileged runner.
inline constexpr OVStoredFile kOVCommandSigningKeyFile{.name = "com.orvane.deskhand.certkey",
                                                       .folder = OVStoredFolder::Elsewhere,
                                                       .retire = OVRetireAction::Keeps};
// The app store's certificate and key, among the key store's PEM files.
inline constexpr OVStoredFile kOVAppStoreCertificateFile{
    .name = "*.pem", .folder = OVStoredFolder::Elsewhere, .retire = OVRetireAction::Keeps};
// The bundle's identity and versions, beside the programs.
inline constexpr OVStoredFile kOVInfoPlistFile{
    .name = "Info.plist", .folder = OVStoredFolder::Elsewhere, .retire = OVRetireAction::Keeps};
// The server preset the package may carry, beside the programs.
inline constexpr OVStoredFile kOVServerPresetFile{
    .name = "deskhand.plist", .folder = OVStoredFolder::Elsewhere, .retire = OVRetireAction::Keeps};

// Every entry above, in the order of the table.
inline constexpr const OVStoredFile* kOVStoredFiles[] = {
    &kOVRegistrationFile,
    &kOVCheckinPolicyFile,
    &kOVCheckinPolicySpareFile,
    &kOVScriptSigningCertFile,
    &kOVScriptRegistryFile,
    &kOVPushTokenFile,
    &kOVStuckRunnerFilesFile,
    &kOVPackageRefusalsFile,
    &kOVPackageNotesFile,
    &kOVPackageRegistryListFile,
    &kOVLogFile,
    &kOVTidewellInstanceLockFile,
    &kOVTidewellInstanceSocketFile,
    &kOVBeaconerLaunchLockFile,
    &kOVPackageRegistryFile,
    &kOVPackageLedgerJournalFile,
    &kOVPackageLedgerSnapshotFile,
    &kOVPackageLedgerKeysFile,
    &kOVPackageLedgerTextsFile,
    &kOVPackageRegistryDescriptionFile,
    &kOVPackageRegistryInProgressFile,
    &kOVPackageRegistryIndexFile,
    &kOVPackageRegistryJournalFile,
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
    &kOVClientIdentityChecksumFile,
    &kOVJobFile,
    &kOVSystemdUnitFile,
    &kOVSettingsFile,
    &kOVSilentRegistrationFile,
    &kOVCommandSigningKeyFile,
    &kOVAppStoreCertificateFile,
    &kOVInfoPlistFile,
    &kOVServerPresetFile,
};
