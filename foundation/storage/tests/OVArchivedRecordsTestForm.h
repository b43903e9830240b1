#pragma once

#include "foundation/storage/OVArchivedRecords.h"

// The form of the records that the tests of the archive's writer and readers archive.
inline const OVArchivedRecordsForm& toolForm() {
  static const OVArchivedRecordsForm kForm{{"OVTool", {"OVTool", "NSObject"}},
                                           {"label", "state", "note"}};
  return kForm;
}
