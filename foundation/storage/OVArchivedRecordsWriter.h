#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/storage/OVArchivedRecordsForm.h"
#include "foundation/storage/OVPlistBounds.h"

// Records to archive: for each record its key and then its field values in the form's order,
// one after the other (1 + fields cells per record). The views must outlive the call.
using OVArchivedRecordCells = std::vector<std::string_view>;

// The binary property-list bytes of the archive of `cells`, in their order. Nothing, with
// *error filled, when a text is not UTF-8 or holds NUL. With `extent`, also what the archive
// stands for, worked out as it is written: never less than the property-list bounds walk
// (OVPlistBounds.h) or ovu_readArchivedRecords counts, the reader counting each use of a text
// its records share, so that its writer need neither walk nor read it to keep it within them.
std::optional<std::string> ovu_archivedRecordsData(const OVArchivedRecordsForm& form,
                                                   const OVArchivedRecordCells& cells,
                                                   OVError* error = nullptr,
                                                   OVPropertyListExtent* extent = nullptr);

// What the archive of some records holds beside its frame: the records, and the distinct texts of
// their cells (keys and fields alike), with the bytes they take written (ovu_archivedTextSize()
// each).
struct OVArchivedRecordsShape {
  uint64_t records = 0;
  uint64_t texts = 0;
  uint64_t textBytes = 0;
};

// The bytes of `text`'s characters as the archive writes them (and the property-list bounds count
// them): ASCII a byte each, any other text two bytes a UTF-16 unit. `text` is UTF-8.
uint64_t ovu_archivedTextBytes(std::string_view text);
// The bytes `text` takes as an object of the archive: its marker, its length and its characters.
uint64_t ovu_archivedTextSize(std::string_view text);
// The texts the frame of an archive of `records` records of `form` writes as objects (the
// archiver's and the classes' names, the null object), each once. A text of the records equal to
// one is the same object.
std::vector<std::string_view> ovu_archivedFrameTexts(const OVArchivedRecordsForm& form,
                                                     uint64_t records);
// The size of the bytes ovu_archivedRecordsData() writes for records of `shape`, worked out
// without writing them; `isRecordText` says which of the frame's texts are among the records'.
uint64_t ovu_archivedRecordsSize(const OVArchivedRecordsForm& form,
                                 const OVArchivedRecordsShape& shape,
                                 const std::function<bool(std::string_view)>& isRecordText);
