/*
 * Reads one input as a property list and follows an accepted value through its written forms. The
 * value is first measured against the limits on depth and count, then written as XML and read,
 * then written as binary, read and compared. The first broken property ends the check with a
 * message, while a form that cannot be written ends it without one.
 */
#include "fuzz/PropertyListChecks.h"

#include <optional>
#include <string_view>

#include "foundation/storage/OVBinaryPropertyList.h"
#include "foundation/storage/OVKeyedArchive.h"
#include "foundation/storage/OVPlainXMLPropertyList.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

struct Extent {
  uint64_t values = 0;
  size_t depth = 0;
};

// The reader bounds the nesting, so the recursion here is bounded too.
Extent extentOf(const OVPlistValue& value) {
  // A plain value counts as 1 with depth 1, and dictionary keys count as values too. A dictionary
  // with one key holding the array [1, 2] gives 1 + 1 + 3 = 5 values and depth 3.
  Extent extent{1, 1};
  auto add = [&](const OVPlistValue& item) {
    const Extent below = extentOf(item);
    extent.values += below.values;
    extent.depth = std::max(extent.depth, below.depth + 1);
  };
  if (const OVPlistArray* array = value.array()) {
    for (const OVPlistValue& item : *array) add(item);
  }
  if (const OVPlistDictionary* dictionary = value.dictionary()) {
    for (const auto& [key, item] : *dictionary) {
      ++extent.values;
      add(item);
    }
  }
  return extent;
}

}  // namespace

std::string checkPropertyListReader(std::span<const uint8_t> bytes, bool* accepted) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The result is dropped. The call comes first so that the archive reader sees every input,
  // including those refused below.
  ovu_unarchiveObject(text);
  std::optional<OVPlistValue> value = ovu_propertyListFromData(text);
  if (accepted != nullptr) *accepted = value.has_value();
  // Both sides are optionals, so once the plain XML reader takes the text, the two others must
  // agree on refusing it as well as on the value.
  if (ovu_readPlainXMLPropertyList(text) && value != ovu_propertyListFromDataByLibplist(text)) {
    return "a plain XML property list reads otherwise than libplist reads it";
  }
  if (!value) return "";

  const Extent extent = extentOf(*value);
  if (extent.depth > kOVMaxPropertyListDepth) return "a value read nests past the bound";
  if (extent.values > kOVMaxPropertyListObjects) return "a value read holds too many values";

  const std::optional<std::string> xml = ovu_propertyListXMLData(*value);
  if (!xml) return "";
  if (!ovu_propertyListFromData(*xml)) return "the XML form of a value read does not read again";

  std::optional<std::string> binary = ovu_propertyListBinaryData(*value);
  if (!binary) return "";
  std::optional<OVPlistValue> again = ovu_propertyListFromData(*binary);
  if (!again) return "the binary form of a value read does not read again";
  // The values are compared through their XML text. As xml is known to be set here, a reread value
  // that cannot be written as XML also counts as different.
  if (ovu_propertyListXMLData(*again) != xml) {
    return "the binary form of a value read reads as another value";
  }
  return "";
}
