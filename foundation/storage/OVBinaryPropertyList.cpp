/*
 * Checks that the texts of a value can be held, then has libplist build and serialise its tree.
 */
#include "foundation/storage/OVBinaryPropertyList.h"

#include <cstdlib>

#include "foundation/storage/OVPlistNode.h"
#include "foundation/storage/OVPlistTextCheck.h"

std::optional<std::string> ovu_propertyListBinaryData(const OVPlistValue& value, OVError* error) {
  if (!ovu_propertyListCanHoldTexts(value, error)) return std::nullopt;
  OVPlistNodePtr root(ovu_newPlistNode(value));
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &raw, &length);
  if (raw == nullptr) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
                 "The value cannot be written as a binary property list");
    return std::nullopt;
  }
  // Copied by length, since the bytes may hold NUL, and before libplist's buffer is freed.
  std::string bytes(raw, length);
  plist_to_bin_free(raw);
  return bytes;
}
