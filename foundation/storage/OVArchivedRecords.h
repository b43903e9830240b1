#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/storage/OVKeyedArchive.h"
#include "foundation/storage/OVPlistBounds.h"

// Keyed archives of one form: a dictionary from texts to objects of one class whose fields are
// all texts (the package registry). They are written and read here without the object graph
// of OVKeyedArchive.h: a registry only grows, and its saves and reads must not cost several
// copies of it. The bytes are those ovu_keyedArchiveData (libplist's writer) gives the same
// graph, so either reader reads what either writer wrote and a registry written by either is the
// same file.
//
// The writer is OVArchivedRecordsWriter.cpp; the binary form is read straight from its bytes in
// OVArchivedRecordsBinaryReader.cpp, the XML form through libplist's tree in
// OVArchivedRecordsTreeReader.cpp.

// The class of the records and the names of their fields, in the order they are archived.
struct OVArchivedRecordsForm {
  OVArchivedClass recordClass;
  std::vector<std::string> fields;
};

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

// Reads such an archive (binary, or XML with UIDs written as {"CF$UID": n}), held to `bounds`,
// handing each record to `visit` in the archive's order: its key and its field values in the
// form's order (an absent or null field as empty text). The views last for the call only.
// False, with *error filled (kOVPropertyListErrorBadArchive), when the bytes are not such an
// archive: another root, a record of another class, a field that is not text, or damage; or when
// they stand for more than `bounds`, every use of a text or an object that UIDs share counted
// (the bound passed, kOVPropertyListErrorTooLarge, beneath).
using OVArchivedRecordVisitor =
    std::function<void(std::string_view key, const std::vector<std::string_view>& fields)>;
[[nodiscard]] bool ovu_readArchivedRecords(std::string_view bytes,
                                           const OVPropertyListBounds& bounds,
                                           const OVArchivedRecordsForm& form,
                                           const OVArchivedRecordVisitor& visit,
                                           OVError* error = nullptr);
