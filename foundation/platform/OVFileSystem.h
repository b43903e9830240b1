#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/platform/OVFileDescriptor.h"

// Every file operation of the client, with the permissions and atomicity that files shared
// between processes need. Failures come back as values (false, an empty result or an invalid
// descriptor, with *error filled); nothing here logs. No call blocks on a FIFO or a device:
// files are opened without blocking and anything but a regular file is refused.

inline constexpr mode_t kOVPrivateFileMode = 0600;
inline constexpr mode_t kOVPrivateFolderMode = 0700;

// Writes all of `bytes` to `fd`, going on after interruptions and partial writes; false with
// errno set when a write fails.
bool ovu_writeAll(int fd, std::string_view bytes);
// Writes `parts` one after another, in one call while the descriptor takes them whole; parts of
// more than 64 KiB in all are written where they lie, so that a long text and its frame need
// not be copied into one buffer first.
bool ovu_writeAllParts(int fd, std::initializer_list<std::string_view> parts);

// Reads `fd` to its end, refused when it holds more than `maxBytes`; `file` names it in errors.
std::optional<std::string> ovu_readToEnd(int fd, size_t maxBytes, const std::filesystem::path& file,
                                         OVError* error = nullptr);

// As ovu_readToEnd(), for a descriptor its caller has inspected already: `expectedBytes`, the
// size it found, sizes the text read into.
std::optional<std::string> ovu_readToEndExpecting(int fd, size_t expectedBytes, size_t maxBytes,
                                                  const std::filesystem::path& file,
                                                  OVError* error = nullptr);

// Reads `fd` to its end in pieces of at most `pieceSize` bytes, handing each to `consume`, so
// that a large file is never held whole; `file` names it in errors.
[[nodiscard]] bool ovu_readInPieces(int fd, size_t pieceSize,
                                    const std::function<void(std::string_view piece)>& consume,
                                    const std::filesystem::path& file, OVError* error = nullptr);

// Opens an existing regular file for reading. Links are followed; a FIFO, a device or a folder
// is refused without waiting for a writer.
OVFileDescriptor ovu_openRegularFile(const std::filesystem::path& file, OVError* error = nullptr);

// The whole content of a regular file, refused when it is larger than `maxBytes`.
std::optional<std::string> ovu_readFile(const std::filesystem::path& file, size_t maxBytes,
                                        OVError* error = nullptr);

// Opens `file` for appending, creating it with exactly `mode` when it is missing. A symbolic
// link at `file` is refused, dangling or not, and so is anything but a regular file. An existing
// file keeps its permissions: only a file made here is given a mode.
OVFileDescriptor ovu_openFileForAppending(const std::filesystem::path& file,
                                          mode_t mode = kOVPrivateFileMode,
                                          OVError* error = nullptr);

// Adds `bytes` at the end of `file`, opened as ovu_openFileForAppending() opens it, and flushes
// them to disk before it returns, with the folder's entry list when they are the file's first. A
// crash or a failed write may leave a part of `bytes` at the end: a reader must tell a whole
// addition from a part.
[[nodiscard]] bool ovu_appendToFileDurably(const std::filesystem::path& file,
                                           std::string_view bytes, mode_t mode = kOVPrivateFileMode,
                                           OVError* error = nullptr);

// Gives the file open at `fd` exactly the permissions `mode`, when it has others; fails when the
// caller may not change them (a file of another user).
[[nodiscard]] bool ovu_setFileMode(int fd, mode_t mode, OVError* error = nullptr);

// What callers need to know of one file-system entry.
struct OVFileStatus {
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  // Names the file has; 0 once it was removed while still open.
  uint64_t links = 0;
  // The last change of the content, in nanoseconds since 1970.
  int64_t modifiedNanoseconds = 0;
  // The last change of the content or of the entry itself, in nanoseconds since 1970; unlike
  // the modification time, no writer can set it back.
  int64_t changedNanoseconds = 0;
  bool regularFile = false;
  bool folder = false;
  bool symbolicLink = false;
};

// The status of the entry at `file` itself: a symbolic link is described, never followed.
std::optional<OVFileStatus> ovu_fileStatus(const std::filesystem::path& file,
                                           OVError* error = nullptr);
// The status of the file open at `fd`.
std::optional<OVFileStatus> ovu_fileStatus(int fd, OVError* error = nullptr);

// Removes the entry at `file`; a symbolic link is removed as a link. Fails with ENOENT when
// there is none.
[[nodiscard]] bool ovu_removeFile(const std::filesystem::path& file, OVError* error = nullptr);

// Renames `from` to `to`, replacing an entry at `to`.
[[nodiscard]] bool ovu_renameFile(const std::filesystem::path& from,
                                  const std::filesystem::path& to, OVError* error = nullptr);

// Renames `from` to `to` unless an entry is at `to`: then fails with EEXIST and leaves both.
// The folder's entry list is flushed to disk before it returns.
[[nodiscard]] bool ovu_renameFileWithoutReplacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to,
                                                  OVError* error = nullptr);

// Creates the folder and every missing folder above it with `mode`; folders that already
// exist keep their permissions. True when the folder exists afterwards.
[[nodiscard]] bool ovu_createDirectory(const std::filesystem::path& folder,
                                       mode_t mode = kOVPrivateFolderMode,
                                       OVError* error = nullptr);

// Whether a folder given by a symbolic link is taken (the link's target is the folder) or
// refused.
enum class OVFolderLink { Refuse, Follow };

// Makes `folder` a folder that only its owner may enter: created with its missing parents when
// absent, and tightened to 0700 when it exists with other permissions. Refused when `folder`
// is not a folder or belongs to another user, and when it is a symbolic link unless `link` is
// OVFolderLink::Follow.
[[nodiscard]] bool ovu_makePrivateFolder(const std::filesystem::path& folder, OVFolderLink link,
                                         OVError* error = nullptr);

// When a write that puts a file in place by a rename makes that rename durable: before it
// returns (the folder's entry list flushed), or with the next write into the same folder that
// flushes it, whose one flush then makes both renames durable. Until then a crash may leave the
// file as it was before: only for a file that is trusted solely beside what that next write puts
// there (a table that a snapshot written right after it describes by its stamp), or for a record
// whose former content after a crash costs nothing anyone waits for (a launch's times).
enum class OVFolderFlush { Now, WithNextWrite };

// A new file beside the name it is meant to take, written through fd() and then put in place
// in one step, so that a reader of that name sees the old content or the new, never a part.
// The file is removed again unless it was committed. Until then it is held under an exclusive
// advisory lock (flock), which the system lets go when the writer dies, so that
// ovu_removeAbandonedStagedCopies() can tell a copy still being written from one a killed
// writer left.
class OVStagedFile {
 public:
  enum class Replace { Allowed, Never };

  // Creates "<folder>/<prefix>XXXXXX<suffix>", the X's replaced by random characters, with
  // exactly `mode`. valid() tells whether that worked; *error says why not.
  OVStagedFile(const std::filesystem::path& folder, std::string_view prefix,
               std::string_view suffix, mode_t mode, OVError* error = nullptr);
  OVStagedFile(const OVStagedFile&) = delete;
  OVStagedFile& operator=(const OVStagedFile&) = delete;
  ~OVStagedFile();

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` after what was appended so far; false, with errno set, when they cannot all
  // be written. The content already appended is sent to disk in the background every few MiB,
  // so that commit()'s flush of a large file waits for little more than its last part rather
  // than for all of it.
  [[nodiscard]] bool append(std::string_view bytes);

  // Flushes the content to disk and renames the file to `target`, which must be on the same
  // file system. With Replace::Never an existing `target` is kept and the commit fails with
  // EEXIST.
  [[nodiscard]] bool commit(const std::filesystem::path& target, Replace replace,
                            OVError* error = nullptr);
  // The same, with the folder's entry list flushed as `folderFlush` says.
  [[nodiscard]] bool commit(const std::filesystem::path& target, Replace replace,
                            OVFolderFlush folderFlush, OVError* error = nullptr);

 private:
  OVFileDescriptor fd_;
  // The lock outlives fd_, which is closed before the rename so that its errors are heard.
  OVFileDescriptor lock_;
  std::filesystem::path path_;
  bool committed_ = false;
  uint64_t appended_ = 0;
  uint64_t writtenBack_ = 0;  // what append() has already sent to disk
};

// Replaces `file` as a whole: the bytes go to a new file in the same folder, which is flushed
// to disk, given `mode` and renamed over `file`, so that a reader sees either the old or the new
// content, never a part. The folder must exist. On failure the old file is untouched.
[[nodiscard]] bool ovu_writeFileAtomically(const std::filesystem::path& file,
                                           std::string_view bytes, mode_t mode = kOVPrivateFileMode,
                                           OVError* error = nullptr);

// The same, with the rename made durable as `folderFlush` says.
[[nodiscard]] bool ovu_writeFileAtomically(const std::filesystem::path& file,
                                           std::string_view bytes, OVFolderFlush folderFlush,
                                           mode_t mode = kOVPrivateFileMode,
                                           OVError* error = nullptr);

// The same, with the new file made in `stagingFolder` (which must exist, on the file system of
// `file`): for a folder that another program watches or empties, where a half-written file must
// never appear.
[[nodiscard]] bool ovu_writeFileAtomically(const std::filesystem::path& file,
                                           const std::filesystem::path& stagingFolder,
                                           std::string_view bytes, mode_t mode = kOVPrivateFileMode,
                                           OVError* error = nullptr);

// Replaces `file` as a whole, as ovu_writeFileAtomically() does, through `spare`: a second file
// in the same folder that the previous write left holding the file's former content. The bytes
// are written over the spare, flushed, given `mode`, and the two names exchanged in one step, so
// a reader of `file` still sees the old content or the new, never a part, and a record rewritten
// at every launch reuses the same two files rather than making one and freeing one each time
// (on ext4, most of such a write's cost). Where `file` does not exist yet, or the file system
// cannot exchange names, the spare is renamed over `file` and made anew by the next write; where
// the spare cannot be used as such (not a plain file of its own, no locks), the write goes
// through a staged copy instead. Writers of one file take turns under the spare's lock. A reader
// sees a whole file only if it is done before the write after next begins, as that write goes
// into what it opened: for a file whose readers take turns with its writers (a lock they share),
// not for one that others read at any time. The spare holds data as private as the file's, and
// whoever removes the file removes it too.
[[nodiscard]] bool ovu_writeFileThroughSpare(const std::filesystem::path& file,
                                             const std::filesystem::path& spare,
                                             std::string_view bytes,
                                             mode_t mode = kOVPrivateFileMode,
                                             OVError* error = nullptr);
// The same, with the exchange made durable as `folderFlush` says; the bytes are flushed before
// the exchange either way, so a crash leaves the former content or the new, whole.
[[nodiscard]] bool ovu_writeFileThroughSpare(const std::filesystem::path& file,
                                             const std::filesystem::path& spare,
                                             std::string_view bytes, OVFolderFlush folderFlush,
                                             mode_t mode = kOVPrivateFileMode,
                                             OVError* error = nullptr);

// Deletes every entry below `folder` that is not a folder, and keeps all folders. Symbolic
// links are removed as links: the walk never follows one, neither below `folder` nor as
// `folder` itself (a linked `folder` is not walked). Each entry that cannot be removed, or
// folder that cannot be read, is reported to `onFailure` and the walk goes on.
using OVRemoveFailureHandler =
    std::function<void(const std::filesystem::path& path, const OVError& error)>;
void ovu_removeFilesBelow(const std::filesystem::path& folder,
                          const OVRemoveFailureHandler& onFailure);

// Removes from `folder` the staged copies that ovu_writeFileAtomically() left behind when its
// writer was killed: plain files named "." + a file name + "." + six letters or digits that no
// living writer holds; with `ofFile`, only the copies of the file names it accepts. Copies being
// written are left alone, whoever writes them. Answers how many were removed; `onFailure` hears
// of each that could not be.
using OVFileNameFilter = std::function<bool(std::string_view fileName)>;
size_t ovu_removeAbandonedStagedCopies(const std::filesystem::path& folder,
                                       const OVFileNameFilter& ofFile = {},
                                       const OVRemoveFailureHandler& onFailure = {});
