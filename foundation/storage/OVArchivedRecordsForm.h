#pragma once

#include <string>
#include <vector>

#include "foundation/storage/OVKeyedArchive.h"

// The form of the records an archive of records holds (OVArchivedRecords.h).

// The class of the records and the names of their fields, in the order they are archived.
struct OVArchivedRecordsForm {
  OVArchivedClass recordClass;
  std::vector<std::string> fields;
};
