#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVBundle.h"

// Where Tidewell, Beaconer and the runner meet: the application data folder and the scripts
// tree below it. Both programs compute these the same way, so they agree without talking.
// None of the path functions creates or checks anything on disk; each gives an empty path when
// there is no application data folder, and callers then find no files and write none.

// The main bundle when its Info.plist has a "CFBundleIdentifier", else the fallback bundle.
// When neither has one, that is logged at level Error, once per pair of folders.
OVBundle getClientBundle(const OVSettings& settings);
// getClientBundle(settings).bundleIdentifier().
std::string getClientBundleIdentifier(const OVSettings& settings);

// <data root>/<client bundle identifier>; empty when either is unknown, or when the identifier
// would not make a single folder name. The folder is not created here.
std::filesystem::path getClientDataDirectoryURL(const OVSettings& settings);

// <application data folder>/<name>, or empty without a data folder.
std::filesystem::path getClientDataFileURL(const OVSettings& settings, std::string_view name);

// <application data folder>/scripts/cache/apps
std::filesystem::path getPackageCacheDirectoryURL(const OVSettings& settings);

// <application data folder>/scripts/cache/apps/<name>, or empty without a data folder.
std::filesystem::path getPackageCacheFileURL(const OVSettings& settings, std::string_view name);

// <application data folder>/scripts/<owner>/input, or .../<owner>/<subfolder>/input.
// The owners are "root" and "user"; the only subfolder is "tmp".
std::filesystem::path getScriptsInputDirectoryURL(const OVSettings& settings,
                                                  const std::string& owner,
                                                  const std::optional<std::string>& subfolder);

// <application data folder>/scripts/<owner>/output, or .../<owner>/<subfolder>/output.
std::filesystem::path getScriptsOutputDirectoryURL(const OVSettings& settings,
                                                   const std::string& owner,
                                                   const std::optional<std::string>& subfolder);

// <application data folder>/scripts/<owner>/output/<name>, or empty without a data folder.
std::filesystem::path getScriptsOutputFileURL(const OVSettings& settings, const std::string& owner,
                                              std::string_view name);

// <application data folder>/scripts/<owner>/rejected: what Beaconer finds in the runner output
// folder of `owner` and cannot use is moved here, out of the watched folder, and kept for
// whoever looks into it.
std::filesystem::path getScriptsRejectedDirectoryURL(const OVSettings& settings,
                                                     const std::string& owner);

// <application data folder>/scripts/<owner>/tmp: where a file bound for a runner folder of
// `owner` is written before it is renamed into place. The runner folders are watched, and
// emptied of what their reader cannot use, so nothing but finished files may appear in them.
std::filesystem::path getScriptsStagingDirectoryURL(const OVSettings& settings,
                                                    const std::string& owner);

// Replaces `file` in a runner folder of `owner` (input or output) as a whole, its new content
// staged in the staging folder of `owner`, which is created when missing.
[[nodiscard]] bool ovu_writeRunnerFile(const OVSettings& settings, const std::string& owner,
                                       const std::filesystem::path& file, std::string_view bytes,
                                       OVError* error = nullptr);

// Deletes every file below <application data folder>/scripts and keeps every folder. Links
// are removed as links, never followed. Each failure is logged and the walk goes on.
void removeScriptFiles(const OVSettings& settings);

// Makes the folders that hold the client's files and secrets private (0700), creating them
// when missing and tightening them when an earlier version or a user left them looser: the
// application data folder and the key store. A key store that is a symbolic link is refused.
// Failures are logged; the programs go on.
void ovu_prepareOwnedFolders(const OVSettings& settings);

// The programs' first call: prepares the owned folders, then points the logger at the
// application data folder of `settings`, with its program and user names. Without a data
// folder the logger stays on the console.
void ovu_configureLog(const OVSettings& settings);
