#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "foundation/base/OVError.h"

// What the stored records do with a file they cannot read. Only a file whose content can never
// be read as the record is damaged and moved out of the way, so that the record can start
// again without losing it; a read that failed for any other reason leaves the file alone.

// Why a stored file could not be read, as its read error tells.
enum class OVStoredFileFailure {
  // Nothing is there: an ordinary state, the file is not written yet.
  Missing,
  // Something is there that can never be read as the record: content that does not parse, a
  // top level of another kind, more bytes than the read bound, or no regular file at all (a
  // folder, a FIFO, a device, a loop of links).
  Damaged,
  // The read itself failed (no descriptor left, an I/O error, no memory, no permission): the
  // file may well be sound, and a later read may succeed. It must be neither moved nor
  // overwritten.
  Unreadable,
};

// The kind of failure the error of a read (ovu_readFile, ovu_readPropertyListDictionary, a
// record's decoder over their bytes) stands for.
OVStoredFileFailure ovu_storedFileFailure(const OVError& readError);

// How many damaged copies of one file are kept beside it; setting another aside removes the
// oldest beyond this.
inline constexpr size_t kOVKeptDamagedCopies = 3;

// Moves the damaged `file` aside, beside itself: the first copy is "<name>.damaged", later ones
// "<name>.damaged.2", "<name>.damaged.3" and so on, each numbered above every copy still there.
// A copy never replaces another; the oldest beyond kOVKeptDamagedCopies are removed afterwards.
// The name the file took, or nothing with *error filled when it could not be moved (the file
// is then where it was). Logs nothing: each record says in its own words what it set aside.
std::optional<std::filesystem::path> ovu_setDamagedFileAside(const std::filesystem::path& file,
                                                             OVError* error = nullptr);

// The damaged copies of `file` that lie beside it, oldest first.
std::vector<std::filesystem::path> ovu_damagedCopiesOf(const std::filesystem::path& file);
