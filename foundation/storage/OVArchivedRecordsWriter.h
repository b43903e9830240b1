#pragma once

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
