#include "foundation/storage/OVArchivedRecordsReaders.h"

// Either form of the archive goes to its own reader: the binary one, which the registry writes,
// is read straight from its bytes.
bool ovu_readArchivedRecords(std::string_view bytes, const OVPropertyListBounds& bounds,
                             const OVArchivedRecordsForm& form,
                             const OVArchivedRecordVisitor& visit, OVError* error) {
  if (bytes.substr(0, 8) == "bplist00") {
    return ovu_readBinaryArchivedRecords(bytes, bounds, form, visit, error);
  }
  return ovu_readArchivedRecordsTree(bytes, bounds, form, visit, error);
}
