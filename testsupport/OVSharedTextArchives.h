#pragma once

#include <string>
#include <vector>

#include "foundation/storage/OVArchivedRecords.h"

// Keyed archives of records of `form` whose records share one large text through the archive's
// UIDs: files of a few MiB that stand for gigabytes once every use of the text is counted. The
// bounds walk counts a UID as a leaf, so each passes it; a reader must count what it hands out.
struct OVSharedTextArchive {
  std::string why;
  std::string binary;
  std::string xml;
};

// Three of them: 3,000 records whose last field names one 1 MiB text, the same with the text
// outside ASCII (UTF-16 in the binary form), and 100,000 entries whose key is one 4 MiB text
// (and whose record is one object; 1,000 in the XML form).
std::vector<OVSharedTextArchive> ovTestSharedTextArchives(const OVArchivedRecordsForm& form);
