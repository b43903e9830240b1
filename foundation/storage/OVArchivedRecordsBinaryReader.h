#pragma once

#include <string_view>

#include "foundation/storage/OVArchivedRecords.h"

// The two readers behind ovu_readArchivedRecords(), each for one form of the bytes; they take
// and give what it does.

// Reads a binary archive straight from its bytes, without libplist's tree.
[[nodiscard]] bool ovu_readBinaryArchivedRecords(std::string_view bytes,
                                                 const OVPropertyListBounds& bounds,
                                                 const OVArchivedRecordsForm& form,
                                                 const OVArchivedRecordVisitor& visit,
                                                 OVError* error);

// Reads an archive of any other form (XML) through libplist's tree.
[[nodiscard]] bool ovu_readArchivedRecordsTree(std::string_view bytes,
                                               const OVPropertyListBounds& bounds,
                                               const OVArchivedRecordsForm& form,
                                               const OVArchivedRecordVisitor& visit,
                                               OVError* error);
