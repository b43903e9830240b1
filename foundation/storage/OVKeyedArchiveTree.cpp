/*
 * Turns archive bytes into a libplist tree and keeps the running totals that stop a read from
 * growing past its bounds. Parsing runs the bounds walk and the NUL check on the raw bytes first,
 * so a refused archive never gets a tree built. Later, a reader reports each value and text to the
 * extent, which fails once a total would pass its limit and keeps the wording for the error.
 */
#include "foundation/storage/OVKeyedArchiveTree.h"

#include <memory>
#include <string>

#include "foundation/storage/OVArchivedRecordsNames.h"
#include "foundation/storage/OVPlistTextCheck.h"

OVPlistNodePtr ovu_parseKeyedArchive(std::string_view bytes, const OVPropertyListBounds& bounds,
                                     OVError* error) {
  OVError boundsError;
  if (!ovu_propertyListIsWithinBounds(bytes, bounds, &boundsError)) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
                 "The keyed archive is refused: " + boundsError.description,
                 std::make_shared<OVError>(boundsError));
    return nullptr;
  }
  if (ovu_propertyListMayHoldNulText(bytes)) {
    ovu_refuseDamagedArchive(error, "not a readable property list");
    return nullptr;
  }
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  if (raw == nullptr) ovu_refuseDamagedArchive(error, "not a property list");
  return OVPlistNodePtr(raw);
}

bool OVKeyedArchiveReadExtent::value() {
  // Tested before counting: with a bound of 3, the fourth call fails and the count stays 3.
  if (values_ >= bounds_.objects) return pass(ovu_tooManyValuesBound(bounds_));
  ++values_;
  return true;
}

bool OVKeyedArchiveReadExtent::text(uint64_t bytes) {
  // Subtracting from the bound avoids the overflow that adding a huge length could cause; the
  // total never exceeds the bound, so the difference cannot wrap.
  if (bytes > bounds_.expandedBytes - textBytes_) {
    return pass("The property list holds more than " + std::to_string(bounds_.expandedBytes) +
                " bytes of texts and data");
  }
  textBytes_ += bytes;
  return true;
}

bool OVKeyedArchiveReadExtent::pass(std::string bound) {
  // Only the first bound passed is kept; later failures still return false.
  if (passed_.empty()) passed_ = std::move(bound);
  return false;
}

std::string ovu_tooManyValuesBound(const OVPropertyListBounds& bounds) {
  return "The property list holds more than " + std::to_string(bounds.objects) + " values";
}

void ovu_refuseKeyedArchiveForBound(OVError* error, const std::string& bound) {
  OVError cause;
  ovu_setError(&cause, kOVPropertyListErrorDomain, kOVPropertyListErrorTooLarge, bound);
  ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
               "The keyed archive is refused: " + bound, std::make_shared<OVError>(cause));
}
