/*
 * Turns property-list bytes into OVPlistValue trees and back, trying the plain XML reader or
 * writer first and falling back to libplist. On the way in, the fallback checks bounds and NUL
 * text on the raw bytes, parses them, and has NodeConverter copy the nodes into values. On the way
 * out, texts are checked first, then toNode builds a libplist tree to be printed as XML. The file
 * functions wrap these two paths and add the file's name to read errors. Nodes and buffers from
 * libplist are manually owned, so the deleters below hold them during a conversion.
 */
#include "foundation/storage/OVPropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/storage/OVPlainXMLPropertyList.h"
#include "foundation/storage/OVPlistNode.h"
#include "foundation/storage/OVPlistTextCheck.h"

namespace {

// Freeing a node frees everything beneath it, so only the root of a tree may be held this way; a
// child held too would be freed twice.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(node); }
};
using PlistNode = std::unique_ptr<void, PlistDeleter>;

// For the strings, data buffers and iterators libplist allocates with malloc and leaves to the
// caller.
struct MallocDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

// Seconds between 1 January 1970 and 1 January 2001, the epoch of property-list dates.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Converts libplist's tree. The bounds were checked on the bytes, so the tree is never deeper
// than kOVMaxPropertyListDepth; the converter still stops there rather than trust that for its
// own recursion.
class NodeConverter {
 public:
  // Copies one node and, through array() and dictionary(), all beneath it. The root counts as
  // depth 1 and each container adds one. Once failed_ is set every further call returns at once,
  // so the rest of the tree is skipped quickly.
  std::optional<OVPlistValue> convert(plist_t node, size_t depth = 1) {
    if (node == nullptr || failed_) return std::nullopt;
    if (depth > kOVMaxPropertyListDepth) {
      failed_ = true;
      return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return OVPlistValue(value != 0);
      }
      case PLIST_UINT: {
        // The formats store signed 64-bit integers; the library hands them out unsigned.
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return OVPlistValue(static_cast<int64_t>(value));
      }
      case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return OVPlistValue(value);
      }
      case PLIST_STRING: {
        char* raw = nullptr;
        plist_get_string_val(node, &raw);
        std::unique_ptr<char, MallocDeleter> value(raw);
        // A null from the library becomes an empty text, since std::string cannot be built from a
        // null pointer.
        return OVPlistValue(std::string(value ? value.get() : ""));
      }
      case PLIST_DATA: {
        char* raw = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &raw, &length);
        std::unique_ptr<char, MallocDeleter> value(raw);
        const auto* bytes = reinterpret_cast<const uint8_t*>(value.get());
        return OVPlistValue(value ? OVPlistData(bytes, bytes + length) : OVPlistData());
      }
      case PLIST_DATE: {
        int32_t seconds = 0;
        int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        // The library hands out the fraction of a date before 2001 without its sign: -5.5 s
        // comes out as -5 s and 500000 µs. It carries whole seconds in 32 bits and cannot write a
        // fraction below the lowest of them, so a date there (or one beyond its range, which it
        // gives as that second) is read as that second, and is written back as it was read.
        const double fraction =
            seconds == std::numeric_limits<int32_t>::min() ? 0 : std::abs(microseconds) / 1e6;
        // A date at -5 s and 500000 µs gives 978307200 - 5 - 0.5 = 978307194.5 seconds since 1970.
        // Adding the fraction instead would move it a whole second later, to -4.5 s.
        double since1970 = kSecondsFrom1970To2001 + seconds + (seconds < 0 ? -fraction : fraction);
        return OVPlistValue(OVPlistDate(std::chrono::duration<double>(since1970)));
      }
      case PLIST_ARRAY:
        return OVPlistValue(array(node, depth));
      case PLIST_DICT:
        return OVPlistValue(dictionary(node, depth));
      // An unsupported kind is no failure: failed_ stays false, and the container above goes on
      // without the value.
      default:
        return std::nullopt;
    }
  }

  // True when a value lay deeper than the bound.
  bool failed() const { return failed_; }

 private:
  OVPlistArray array(plist_t node, size_t depth) {
    OVPlistArray array;
    const std::vector<plist_t> items = ovu_plistArrayItems(node);
    array.reserve(items.size());
    for (plist_t item : items) {
      // A value left out closes the gap, so later items move down: a text, a UID and a number
      // become two items, with the number at index 1.
      if (auto value = convert(item, depth + 1)) array.push_back(std::move(*value));
    }
    return array;
  }

  OVPlistDictionary dictionary(plist_t node, size_t depth) {
    OVPlistDictionary dictionary;
    for (auto& [key, item] : ovu_plistDictEntries(node)) {
      if (auto value = convert(item, depth + 1)) dictionary.set(std::move(key), std::move(*value));
    }
    return dictionary;
  }

  bool failed_ = false;
};

// Builds a new tree that belongs to the caller. It recurses once per level of the value and sets
// no depth limit of its own.
plist_t toNode(const OVPlistValue& value) {
  switch (value.kind()) {
    case OVPlistValue::Kind::Boolean:
      return plist_new_bool(*value.boolean() ? 1 : 0);
    case OVPlistValue::Kind::Integer:
      // The reverse of the cast in NodeConverter: -1 enters the node as the largest unsigned
      // 64-bit number and comes back as -1.
      return plist_new_uint(static_cast<uint64_t>(*value.integer()));
    case OVPlistValue::Kind::Real:
      return plist_new_real(*value.real());
    case OVPlistValue::Kind::String:
      // The library takes a C string, which ends at the first NUL. ovu_propertyListXMLData
      // therefore has the texts checked before it gets here.
      return plist_new_string(value.string()->c_str());
    case OVPlistValue::Kind::Data: {
      const OVPlistData& data = *value.data();
      return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case OVPlistValue::Kind::Date: {
      double since2001 = value.date()->time_since_epoch().count() - kSecondsFrom1970To2001;
      // Rounding down keeps the microseconds positive before 2001 as well: -5.5 s becomes -6 s and
      // 500000 µs, which add up to -5.5 again.
      double whole = std::floor(since2001);
      constexpr double lowest = std::numeric_limits<int32_t>::min();
      constexpr double highest = std::numeric_limits<int32_t>::max();
      // libplist takes the seconds as 32 bits, so a date outside that range is moved to the nearer
      // end; casting it unchanged would be undefined.
      if (!(whole >= lowest && whole <= highest)) whole = whole < lowest ? lowest : highest;
      auto micros = static_cast<int32_t>(std::lround((since2001 - whole) * 1e6));
      if (micros >= 1000000 || micros < 0) micros = 0;
      return plist_new_date(static_cast<int32_t>(whole), micros);
    }
    case OVPlistValue::Kind::Array: {
      plist_t array = plist_new_array();
      // The array takes ownership of the new node, so it must not be freed here; the same holds
      // for the dictionary below.
      for (const OVPlistValue& item : *value.array()) plist_array_append_item(array, toNode(item));
      return array;
    }
    case OVPlistValue::Kind::Dictionary: {
      plist_t dictionary = plist_new_dict();
      for (const auto& [key, item] : *value.dictionary()) {
        plist_dict_set_item(dictionary, key.c_str(), toNode(item));
      }
      return dictionary;
    }
  }
  // Reached only by a kind that has no case above; the caller still gets a node it can store.
  return plist_new_string("");
}

}  // namespace

std::optional<OVPlistValue> ovu_propertyListFromData(std::string_view bytes, OVError* error) {
  // The plain form keeps within the bounds and holds no NUL, which its reader checks on its way.
  if (std::optional<OVPlistValue> plain = ovu_readPlainXMLPropertyList(bytes)) return plain;
  return ovu_propertyListFromDataByLibplist(bytes, error);
}

std::optional<OVPlistValue> ovu_propertyListFromDataByLibplist(std::string_view bytes,
                                                               OVError* error) {
  if (!ovu_propertyListIsWithinBounds(bytes, error)) return std::nullopt;
  // libplist hands texts out as C strings without a length, so one with a NUL inside would arrive
  // cut short with no sign of it. It has to be caught in the bytes.
  if (ovu_propertyListMayHoldNulText(bytes)) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnreadable,
                 "The data is not a property list the client can read");
    return std::nullopt;
  }
  plist_t raw = nullptr;
  // The result needs no test of its own: when parsing fails raw stays null, convert() answers
  // nothing for it, and the error is set below.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistNode root(raw);
  NodeConverter converter;
  std::optional<OVPlistValue> value = converter.convert(root.get());
  // Asked before the value is looked at, because a list that is too deep can still give one: the
  // outer containers are returned with the deep parts missing.
  if (converter.failed()) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorTooLarge,
                 "The property list nests deeper than " + std::to_string(kOVMaxPropertyListDepth) +
                     " levels");
    return std::nullopt;
  }
  if (!value) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnreadable,
                 "The data is not a property list");
  }
  return value;
}

std::optional<std::string> ovu_propertyListXMLData(const OVPlistValue& value, OVError* error) {
  if (!ovu_propertyListCanHoldTexts(value, error)) return std::nullopt;
  if (std::optional<std::string> plain = ovu_writePlainXMLPropertyList(value)) return plain;
  PlistNode root(toNode(value));
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &raw, &length);
  // The buffer comes from the library and is freed on return; the text handed back is a copy.
  std::unique_ptr<char, MallocDeleter> xml(raw);
  if (!xml) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
                 "The value cannot be written as an XML property list");
    return std::nullopt;
  }
  return std::string(xml.get(), length);
}

std::optional<OVPlistDictionary> ovu_readPropertyListDictionary(const std::filesystem::path& file,
                                                                OVError* error) {
  // Kept apart from *error, so that the caller gets a message naming the file with the underlying
  // cause attached.
  OVError readError;
  std::optional<std::string> bytes = ovu_readFile(file, kOVMaxPropertyListFileSize, &readError);
  if (!bytes) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnreadable,
                 "Cannot read the property list " + file.string(),
                 std::make_shared<OVError>(readError));
    return std::nullopt;
  }
  OVError parseError;
  std::optional<OVPlistValue> value = ovu_propertyListFromData(*bytes, &parseError);
  if (!value) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnreadable,
                 file.string() + " is not a property list", std::make_shared<OVError>(parseError));
    return std::nullopt;
  }
  OVPlistDictionary* dictionary = value->dictionary();
  if (dictionary == nullptr) {
    ovu_setError(
        error, kOVPropertyListErrorDomain, kOVPropertyListErrorWrongType,
        file.string() + " holds a " + ovu_plistKindName(value->kind()) + ", not a dictionary");
    return std::nullopt;
  }
  // Moves the contents out of the local value, which spares a copy of the whole dictionary.
  return std::move(*dictionary);
}

bool ovu_writePropertyList(const std::filesystem::path& file, const OVPlistValue& value,
                           mode_t mode, OVError* error) {
  // The text is complete before the file is touched, so a value that cannot be written never
  // reaches the file step. *error then comes from whichever step failed.
  const std::optional<std::string> bytes = ovu_propertyListXMLData(value, error);
  return bytes && ovu_writeFileAtomically(file, *bytes, mode, error);
}

// The node has no owner yet: the caller must free it with plist_free or put it into a container
// that will.
plist_t ovu_newPlistNode(const OVPlistValue& value) { return toNode(value); }

// The nodes still belong to the array. They must not be freed and are valid only while the array
// lives and keeps them.
std::vector<plist_t> ovu_plistArrayItems(plist_t array) {
  std::vector<plist_t> items;
  items.reserve(plist_array_get_size(array));
  plist_array_iter rawIterator = nullptr;
  plist_array_new_iter(array, &rawIterator);
  std::unique_ptr<void, MallocDeleter> iterator(rawIterator);
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(array, iterator.get(), &item);
    // The library marks the end with a null item.
    if (item == nullptr) break;
    items.push_back(item);
  }
  return items;
}

// The keys are copied into strings of their own, but the nodes remain the dictionary's and live no
// longer than it does.
std::vector<std::pair<std::string, plist_t>> ovu_plistDictEntries(plist_t dictionary) {
  std::vector<std::pair<std::string, plist_t>> entries;
  plist_dict_iter rawIterator = nullptr;
  plist_dict_new_iter(dictionary, &rawIterator);
  std::unique_ptr<void, MallocDeleter> iterator(rawIterator);
  for (;;) {
    char* rawKey = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(dictionary, iterator.get(), &rawKey, &item);
    // The library allocates a new key for each entry. It is taken over before the end test, so no
    // way out of the loop can leak it.
    std::unique_ptr<char, MallocDeleter> key(rawKey);
    if (item == nullptr) break;
    if (key) entries.emplace_back(key.get(), item);
  }
  return entries;
}
