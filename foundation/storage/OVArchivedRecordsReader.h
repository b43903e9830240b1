#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/storage/OVArchivedRecordsForm.h"
#include "foundation/storage/OVPlistBounds.h"

// Reads an archive of records (binary, or XML with UIDs written as {"CF$UID": n}), held to
// `bounds`, handing each record to `visit` in the archive's order: its key and its field values
// in the form's order (an absent or null field as empty text). The views last for the call only.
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
