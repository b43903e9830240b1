/*
 * Turns a parsed property list into a sequence of visitor calls, one per record. The entry point
 * has the bytes parsed into a tree, then a reader follows UIDs from the root dictionary into the
 * flat object table, pairing each key with the record at the same position. Every lookup and text
 * passes through one shared extent, so a refusal has two possible sources: a passed bound or a
 * damage message. The entry point tells them apart once reading stops.
 */
#include "foundation/storage/OVArchivedRecordsReaders.h"

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/storage/OVArchivedRecordsNames.h"
#include "foundation/storage/OVKeyedArchiveTree.h"
#include "foundation/storage/OVPlistNode.h"
#include "foundation/storage/OVPlistTextCheck.h"

// The reader of an archive through libplist's tree, for the XML form.

namespace {

// The view borrows the node's own buffer, so it holds only while the tree lives. A node without
// text gives an empty view.
std::string_view textOf(plist_t node) {
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text ? std::string_view(text, length) : std::string_view();
}

// Reads the records of one archive's objects, counting every object a UID names and every
// text it hands out against `bounds` (OVKeyedArchiveReadExtent).
class RecordsReader {
 public:
  RecordsReader(plist_t objects, const OVPropertyListBounds& bounds,
                const OVArchivedRecordsForm& form)
      : objects_(ovu_plistArrayItems(objects)), extent_(bounds), form_(form) {}

  // Records are visited as they are read, so a failure at the third comes after two visits; a
  // caller must be ready to drop what it gathered when this returns false.
  bool read(plist_t rootReference, const OVArchivedRecordVisitor& visit) {
    const plist_t root = object(rootReference);
    if (root == nullptr) return false;
    if (plist_get_node_type(root) != PLIST_DICT) return fail("the root is not a dictionary");
    std::optional<std::string_view> rootClass = classOf(root);
    if (!rootClass) return false;
    if (*rootClass != "NSDictionary" && *rootClass != "NSMutableDictionary") {
      return fail("the root is not a dictionary");
    }
    plist_t keys = plist_dict_get_item(root, kOVArchiveDictionaryKeysKey);
    plist_t values = plist_dict_get_item(root, kOVArchiveDictionaryObjectsKey);
    // Equal sizes are what keep `valueItems[i]` in range in the loop below.
    if (keys == nullptr || values == nullptr || plist_get_node_type(keys) != PLIST_ARRAY ||
        plist_get_node_type(values) != PLIST_ARRAY ||
        plist_array_get_size(keys) != plist_array_get_size(values)) {
      return fail("the dictionary lacks matching keys and objects");
    }
    const std::vector<plist_t> keyItems = ovu_plistArrayItems(keys);
    const std::vector<plist_t> valueItems = ovu_plistArrayItems(values);
    std::vector<std::string_view> fields(form_.fields.size());
    // A record with two text fields costs five object lookups (key, record, class, two fields) and
    // four texts (key, class name, two fields).
    for (size_t i = 0; i < keyItems.size(); ++i) {
      const plist_t key = object(keyItems[i]);
      if (key == nullptr) return false;
      if (plist_get_node_type(key) != PLIST_STRING) {
        return fail("the dictionary has a key that is not a string");
      }
      std::optional<std::string_view> keyText = text(key);
      if (!keyText) return false;
      const plist_t record = object(valueItems[i]);
      if (record == nullptr) return false;
      // This also establishes that the record is a dictionary, which the field lookups below rely
      // on.
      std::optional<std::string_view> recordClass = classOf(record);
      if (!recordClass) return false;
      if (*recordClass != form_.recordClass.name) {
        return fail("a record is not an object of the class " + form_.recordClass.name);
      }
      for (size_t f = 0; f < form_.fields.size(); ++f) {
        // The vector is reused across records, so without this reset an absent field would show
        // the previous record's value.
        fields[f] = {};
        const plist_t reference = plist_dict_get_item(record, form_.fields[f].c_str());
        if (reference == nullptr) continue;
        std::optional<uint64_t> uid = ovu_keyedArchiveReference(reference);
        if (!uid) return fail("a reference is not a UID");
        // UID 0 is the null object: the field stays empty and nothing is counted for it.
        if (*uid == 0) continue;
        const plist_t field = at(*uid);
        if (field == nullptr) return false;
        if (plist_get_node_type(field) != PLIST_STRING) {
          return fail("a record's " + form_.fields[f] + " is not text");
        }
        std::optional<std::string_view> fieldText = text(field);
        if (!fieldText) return false;
        fields[f] = *fieldText;
      }
      visit(*keyText, fields);
    }
    return true;
  }

  const std::string& failure() const { return failure_; }
  // The bound the archive passes, when that is why it was refused.
  const std::string& passedBound() const { return extent_.passed(); }

 private:
  // The first reason is kept.
  bool fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  // The lookup is counted before the range check. Null with no failure message means a bound was
  // passed. With 5 objects, UID 4 is the last accepted.
  plist_t at(uint64_t uid) {
    if (!extent_.value()) return nullptr;
    if (uid >= objects_.size()) {
      fail("UID " + std::to_string(uid) + " lies past the " + std::to_string(objects_.size()) +
           " objects");
      return nullptr;
    }
    return objects_[uid];
  }

  // The object a reference names; "$null" is no object here.
  plist_t object(plist_t reference) {
    std::optional<uint64_t> uid = ovu_keyedArchiveReference(reference);
    if (!uid) {
      fail("a reference is not a UID");
      return nullptr;
    }
    if (*uid == 0) {
      fail("an object is missing");
      return nullptr;
    }
    return at(*uid);
  }

  // The size is charged before the bytes are checked, so a text over the bound is not scanned. An
  // empty text is a valid result, distinct from nullopt.
  std::optional<std::string_view> text(plist_t node) {
    std::string_view value = textOf(node);
    if (!extent_.text(value.size())) return std::nullopt;
    if (!ovu_isPropertyListText(value)) {
      fail("a text is not UTF-8");
      return std::nullopt;
    }
    return value;
  }

  // The name of the class an object names through "$class".
  std::optional<std::string_view> classOf(plist_t node) {
    if (plist_get_node_type(node) != PLIST_DICT) {
      fail("an object is of a kind this reader does not hold");
      return std::nullopt;
    }
    std::optional<uint64_t> uid =
        ovu_keyedArchiveReference(plist_dict_get_item(node, kOVArchiveClassKey));
    if (!uid || *uid == 0 || *uid >= objects_.size()) {
      fail("an object has no valid class reference");
      return std::nullopt;
    }
    // Class names are not remembered here, so 1,000 records of one class count its description and
    // name 1,000 times.
    plist_t description = at(*uid);
    if (description == nullptr) return std::nullopt;
    plist_t name = plist_get_node_type(description) == PLIST_DICT
                       ? plist_dict_get_item(description, "$classname")
                       : nullptr;
    if (name == nullptr || plist_get_node_type(name) != PLIST_STRING) {
      fail("object " + std::to_string(*uid) + " is not a class description");
      return std::nullopt;
    }
    return text(name);
  }

  std::vector<plist_t> objects_;
  OVKeyedArchiveReadExtent extent_;
  const OVArchivedRecordsForm& form_;
  std::string failure_;
};

}  // namespace

bool ovu_readArchivedRecordsTree(std::string_view bytes, const OVPropertyListBounds& bounds,
                                 const OVArchivedRecordsForm& form,
                                 const OVArchivedRecordVisitor& visit, OVError* error) {
  // The tree must outlive the reader, whose nodes and views point into it.
  std::optional<OVKeyedArchiveTree> tree = ovu_readKeyedArchiveTree(bytes, bounds, error);
  if (!tree) return false;
  RecordsReader reader(tree->objects, bounds, form);
  if (reader.read(tree->rootReference, visit)) return true;
  // Checked first, since a passed bound leaves the failure message empty.
  if (!reader.passedBound().empty()) {
    ovu_refuseKeyedArchiveForBound(error, reader.passedBound());
    return false;
  }
  return ovu_refuseDamagedArchive(error, reader.failure());
}
