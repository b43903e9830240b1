#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVError.h"

// File-system operations with the permissions and atomicity that files shared between
// processes need. Paths are used as given; none of these functions follows a name from
// outside the program.

inline constexpr mode_t kOVPrivateFileMode = 0600;
inline constexpr mode_t kOVPrivateFolderMode = 0700;

// Writes all of `bytes` to `fd`, going on after interruptions and partial writes; false with
// errno set when a write fails.
bool ovu_writeAll(int fd, std::string_view bytes);

// Creates the folder and every missing folder above it with `mode`; folders that already
// exist keep their permissions. True when the folder exists afterwards.
bool ovu_createDirectory(const std::filesystem::path& folder, mode_t mode = kOVPrivateFolderMode,
                         OVError* error = nullptr);

// Replaces `file` as a whole: the bytes go to a new file in the same folder, which is flushed
// to disk, given `mode` and renamed over `file`, so that a reader sees either the old or the new
// content, never a part. The folder must exist. On failure the old file is untouched.
bool ovu_writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                             mode_t mode = kOVPrivateFileMode, OVError* error = nullptr);

// The whole content of a regular file, refused when it is larger than `maxBytes`.
std::optional<std::string> ovu_readFile(const std::filesystem::path& file, size_t maxBytes,
                                        OVError* error = nullptr);

// Deletes every entry below `folder` that is not a folder, and keeps all folders. Symbolic
// links are removed as links: the walk never follows one, neither below `folder` nor as
// `folder` itself (a linked `folder` is not walked). Each entry that cannot be removed, or
// folder that cannot be read, is reported to `onFailure` and the walk goes on.
using OVRemoveFailureHandler =
    std::function<void(const std::filesystem::path& path, const OVError& error)>;
void ovu_removeFilesBelow(const std::filesystem::path& folder,
                          const OVRemoveFailureHandler& onFailure);
