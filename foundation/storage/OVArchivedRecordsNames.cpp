/*
 * Lets a reader refuse a damaged archive in a single return statement, error filled.
 */
#include "foundation/storage/OVArchivedRecordsNames.h"

bool ovu_refuseDamagedArchive(OVError* error, const std::string& why) {
  ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
               "The keyed archive is damaged: " + why);
  return false;
}
