#include "foundation/storage/OVBinaryPropertyList.h"

#include <cstdlib>

#include "foundation/storage/OVPlistNode.h"
#include "foundation/storage/OVPlistTextCheck.h"

namespace {

bool textsAreWritable(const OVPlistValue& value) {
  if (const std::string* text = value.string()) return ovu_isPropertyListText(*text);
  if (const OVPlistArray* array = value.array()) {
    for (const OVPlistValue& item : *array) {
      if (!textsAreWritable(item)) return false;
    }
  }
  if (const OVPlistDictionary* dictionary = value.dictionary()) {
    for (const auto& [key, item] : *dictionary) {
      if (!ovu_isPropertyListText(key) || !textsAreWritable(item)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> ovu_propertyListBinaryData(const OVPlistValue& value, OVError* error) {
  if (!textsAreWritable(value)) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
                 "The value holds a text that is not UTF-8 or that holds NUL");
    return std::nullopt;
  }
  OVPlistNodePtr root(ovu_newPlistNode(value));
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &raw, &length);
  if (raw == nullptr) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
                 "The value cannot be written as a binary property list");
    return std::nullopt;
  }
  std::string bytes(raw, length);
  plist_to_bin_free(raw);
  return bytes;
}
