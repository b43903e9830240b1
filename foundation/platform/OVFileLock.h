#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/platform/OVFileDescriptor.h"

// An exclusive advisory lock (flock) on a lock file, held from a successful lock() until the
// object ends. Read-modify-write cycles of files shared between processes run under it; the
// lock file itself is never replaced, unlike the files it guards.
class OVFileLock {
 public:
  explicit OVFileLock(std::filesystem::path lockFile);
  OVFileLock(const OVFileLock&) = delete;
  OVFileLock& operator=(const OVFileLock&) = delete;

  // Creates the lock file (0600) when missing and waits for the lock, at most `timeout`: a
  // holder that never lets go fails the call with ETIMEDOUT instead of stopping the caller.
  // A link or anything but a regular file at the lock file's name is refused, and so is a file
  // that another user owns (EPERM).
  [[nodiscard]] bool lock(std::chrono::milliseconds timeout, OVError* error = nullptr);

  // Replaces the content of the held lock file with `note`, for others to learn something of
  // the holder (as a pid file does) with readNote(). False, with *error, when the lock is not
  // held or the note cannot be written.
  [[nodiscard]] bool writeNote(std::string_view note, OVError* error = nullptr);

  // What the holder of `lockFile` wrote into it. Nothing, with *error, when the file is missing,
  // a link, not a regular file, longer than `maxBytes` or another user's: a note is only taken
  // from this user's own file.
  static std::optional<std::string> readNote(const std::filesystem::path& lockFile, size_t maxBytes,
                                             OVError* error = nullptr);

 private:
  std::filesystem::path lockFile_;
  OVFileDescriptor fd_;
};
