#include "foundation/storage/OVKeyedArchive.h"

#include <map>

#include "foundation/storage/OVKeyedArchiveTree.h"
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVPlistNode.h"
#include "foundation/storage/OVPlistTextCheck.h"

namespace {

constexpr const char* kClassKey = "$class";
constexpr const char* kDictionaryKeysKey = "NS.keys";
constexpr const char* kDictionaryObjectsKey = "NS.objects";

const OVArchivedClass& mutableDictionaryClass() {
  static const OVArchivedClass kClass{"NSMutableDictionary",
                                      {"NSMutableDictionary", "NSDictionary", "NSObject"}};
  return kClass;
}

bool isDictionaryClass(const std::string& name) {
  return name == "NSDictionary" || name == "NSMutableDictionary";
}

uint64_t lengthOf(plist_t node) {
  uint64_t length = 0;
  plist_get_string_ptr(node, &length);
  return length;
}

std::string stringOf(plist_t node) {
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text ? std::string(text, length) : std::string();
}

// Numbers the objects of a graph into "$objects" as it walks from the root.
class ArchiveWriter {
 public:
  ArchiveWriter() : objects_(plist_new_array()) {
    plist_array_append_item(objects_.get(), plist_new_string(kOVKeyedArchiveNullObject));
  }

  uint64_t encode(const OVArchivedObject* object) {
    if (object == nullptr) return 0;
    switch (object->kind()) {
      case OVArchivedObject::Kind::Null:
        return 0;
      case OVArchivedObject::Kind::String:
        return encodeString(*object->stringValue());
      case OVArchivedObject::Kind::Dictionary:
        return encodeDictionary(*object);
      case OVArchivedObject::Kind::Instance:
        return encodeInstance(*object);
    }
    return 0;
  }

  const std::string& failure() const { return failure_; }

  plist_t takeArchive(uint64_t root) {
    plist_t archive = plist_new_dict();
    plist_dict_set_item(archive, "$archiver", plist_new_string(kOVKeyedArchiverName));
    plist_dict_set_item(archive, "$version", plist_new_uint(kOVKeyedArchiveVersion));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(root));
    plist_dict_set_item(archive, "$top", top);
    plist_dict_set_item(archive, "$objects", objects_.release());
    return archive;
  }

 private:
  uint64_t append(plist_t node) {
    plist_array_append_item(objects_.get(), node);
    return plist_array_get_size(objects_.get()) - 1;
  }

  plist_t slot(uint64_t uid) {
    return plist_array_get_item(objects_.get(), static_cast<uint32_t>(uid));
  }

  uint64_t encodeString(const std::string& text) {
    requireText(text);
    auto known = strings_.find(text);
    if (known != strings_.end()) return known->second;
    uint64_t uid = append(plist_new_string(text.c_str()));
    strings_.emplace(text, uid);
    return uid;
  }

  uint64_t encodeClass(const OVArchivedClass& objectClass) {
    requireText(objectClass.name);
    for (const std::string& name : objectClass.hierarchy) requireText(name);
    auto known = classes_.find(objectClass.name);
    if (known != classes_.end()) return known->second;
    plist_t description = plist_new_dict();
    plist_dict_set_item(description, "$classname", plist_new_string(objectClass.name.c_str()));
    plist_t hierarchy = plist_new_array();
    for (const std::string& name : objectClass.hierarchy) {
      plist_array_append_item(hierarchy, plist_new_string(name.c_str()));
    }
    plist_dict_set_item(description, "$classes", hierarchy);
    uint64_t uid = append(description);
    classes_.emplace(objectClass.name, uid);
    return uid;
  }

  // The container takes its number before its members, as a reader walking from the root
  // meets them, and its class after them.
  uint64_t encodeDictionary(const OVArchivedObject& dictionary) {
    uint64_t uid = append(plist_new_dict());
    std::vector<uint64_t> keys;
    for (const auto& [key, value] : dictionary.members()) keys.push_back(encodeString(key));
    std::vector<uint64_t> values;
    for (const auto& [key, value] : dictionary.members()) values.push_back(encode(value.get()));
    uint64_t classUID = encodeClass(mutableDictionaryClass());
    plist_t node = slot(uid);
    plist_dict_set_item(node, kDictionaryKeysKey, uidArray(keys));
    plist_dict_set_item(node, kDictionaryObjectsKey, uidArray(values));
    plist_dict_set_item(node, kClassKey, plist_new_uid(classUID));
    return uid;
  }

  uint64_t encodeInstance(const OVArchivedObject& instance) {
    uint64_t uid = append(plist_new_dict());
    std::vector<std::pair<std::string, uint64_t>> fields;
    for (const auto& [name, value] : instance.members()) {
      if (name == kClassKey) failure_ = "a field may not be named " + std::string(kClassKey);
      requireText(name);
      fields.emplace_back(name, encode(value.get()));
    }
    uint64_t classUID = encodeClass(instance.objectClass());
    plist_t node = slot(uid);
    for (const auto& [name, fieldUID] : fields) {
      plist_dict_set_item(node, name.c_str(), plist_new_uid(fieldUID));
    }
    plist_dict_set_item(node, kClassKey, plist_new_uid(classUID));
    return uid;
  }

  // libplist would store another text than this one; see ovu_isPropertyListText.
  void requireText(const std::string& text) {
    if (!ovu_isPropertyListText(text) && failure_.empty()) {
      failure_ = "a text is not UTF-8 or holds NUL";
    }
  }

  static plist_t uidArray(const std::vector<uint64_t>& uids) {
    plist_t array = plist_new_array();
    for (uint64_t uid : uids) plist_array_append_item(array, plist_new_uid(uid));
    return array;
  }

  OVPlistNodePtr objects_;
  std::map<std::string, uint64_t> strings_;
  std::map<std::string, uint64_t> classes_;
  std::string failure_;
};

// Decodes the objects reachable from the root, each once. Every reference followed and every
// text and class name at each of its uses count against the bounds (OVKeyedArchiveReadExtent):
// the graph shares what the archive shares, but whoever walks it meets a shared text at every
// use, and a class is read again for every object of it.
class ArchiveReader {
 public:
  ArchiveReader(plist_t objects, const OVPropertyListBounds& bounds)
      : extent_(bounds),
        objects_(ovu_plistArrayItems(objects)),
        count_(objects_.size()),
        decoded_(count_),
        inProgress_(count_, false) {}

  // The object a reference names; null with failure() set when the graph is damaged.
  OVArchivedObjectPtr decodeReference(plist_t reference, size_t depth) {
    std::optional<uint64_t> uid = ovu_keyedArchiveReference(reference);
    if (!uid) return fail("a reference is not a UID");
    return decode(*uid, depth);
  }

  const std::string& failure() const { return failure_; }
  // The bound the archive passes, when that is why it was refused.
  const std::string& passedBound() const { return extent_.passed(); }

 private:
  OVArchivedObjectPtr fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return nullptr;
  }

  OVArchivedObjectPtr decode(uint64_t uid, size_t depth) {
    if (!extent_.value()) return nullptr;
    if (uid >= count_) {
      return fail("UID " + std::to_string(uid) + " lies past the " + std::to_string(count_) +
                  " objects");
    }
    if (uid == 0) return OVArchivedObject::null();
    if (decoded_[uid]) {
      const std::string* text = decoded_[uid]->stringValue();
      if (text && !extent_.text(text->size())) return nullptr;
      return decoded_[uid];
    }
    if (inProgress_[uid]) return fail("object " + std::to_string(uid) + " contains itself");
    if (depth >= kOVMaxArchiveDepth) return fail("the objects nest too deeply");

    plist_t node = objects_[uid];
    OVArchivedObjectPtr object;
    switch (plist_get_node_type(node)) {
      case PLIST_STRING: {
        if (!extent_.text(lengthOf(node))) return nullptr;
        std::string text = stringOf(node);
        if (!ovu_isPropertyListText(text)) {
          return fail("object " + std::to_string(uid) + " is not UTF-8 text");
        }
        object = OVArchivedObject::string(std::move(text));
        break;
      }
      case PLIST_DICT:
        inProgress_[uid] = true;
        object = decodeObject(uid, node, depth + 1);
        inProgress_[uid] = false;
        break;
      default:
        return fail("object " + std::to_string(uid) + " is of a kind this reader does not hold");
    }
    decoded_[uid] = object;
    return object;
  }

  OVArchivedObjectPtr decodeObject(uint64_t uid, plist_t node, size_t depth) {
    std::optional<OVArchivedClass> objectClass = classOf(uid, node);
    if (!objectClass) return nullptr;
    if (isDictionaryClass(objectClass->name)) return decodeDictionary(uid, node, depth);

    std::vector<OVArchivedObject::Member> fields;
    for (auto& [name, value] : ovu_plistDictEntries(node)) {
      if (name == kClassKey) continue;
      OVArchivedObjectPtr field =
          ovu_isPropertyListText(name)
              ? decodeReference(value, depth)
              : fail("object " + std::to_string(uid) + " has a field name that is not UTF-8 text");
      if (!field) return nullptr;
      fields.emplace_back(std::move(name), std::move(field));
    }
    return OVArchivedObject::instance(std::move(*objectClass), std::move(fields));
  }

  OVArchivedObjectPtr decodeDictionary(uint64_t uid, plist_t node, size_t depth) {
    plist_t keys = plist_dict_get_item(node, kDictionaryKeysKey);
    plist_t values = plist_dict_get_item(node, kDictionaryObjectsKey);
    if (keys == nullptr || values == nullptr || plist_get_node_type(keys) != PLIST_ARRAY ||
        plist_get_node_type(values) != PLIST_ARRAY ||
        plist_array_get_size(keys) != plist_array_get_size(values)) {
      return fail("dictionary " + std::to_string(uid) + " lacks matching keys and objects");
    }
    const std::vector<plist_t> keyItems = ovu_plistArrayItems(keys);
    const std::vector<plist_t> valueItems = ovu_plistArrayItems(values);
    std::vector<OVArchivedObject::Member> entries;
    for (size_t i = 0; i < keyItems.size(); ++i) {
      OVArchivedObjectPtr key = decodeReference(keyItems[i], depth);
      if (!key) return nullptr;
      if (key->kind() != OVArchivedObject::Kind::String) {
        return fail("dictionary " + std::to_string(uid) + " has a key that is not a string");
      }
      OVArchivedObjectPtr value = decodeReference(valueItems[i], depth);
      if (!value) return nullptr;
      entries.emplace_back(*key->stringValue(), std::move(value));
    }
    return OVArchivedObject::dictionary(std::move(entries));
  }

  // The class an object names through "$class": a dictionary with a "$classname" string and
  // an optional "$classes" list of strings. Classes are descriptions, not objects: they are
  // read in place and never decoded as part of the graph.
  std::optional<OVArchivedClass> classOf(uint64_t uid, plist_t node) {
    std::optional<uint64_t> classUID =
        ovu_keyedArchiveReference(plist_dict_get_item(node, kClassKey));
    if (!classUID || *classUID == 0 || *classUID >= count_) {
      fail("object " + std::to_string(uid) + " has no valid class reference");
      return std::nullopt;
    }
    plist_t description = objects_[*classUID];
    plist_t name = plist_get_node_type(description) == PLIST_DICT
                       ? plist_dict_get_item(description, "$classname")
                       : nullptr;
    if (name == nullptr || plist_get_node_type(name) != PLIST_STRING) {
      fail("object " + std::to_string(*classUID) + " is not a class description");
      return std::nullopt;
    }
    if (!extent_.value() || !extent_.text(lengthOf(name))) return std::nullopt;
    OVArchivedClass objectClass{stringOf(name), {}};
    if (!ovu_isPropertyListText(objectClass.name)) {
      fail("class " + std::to_string(*classUID) + " has a name that is not UTF-8 text");
      return std::nullopt;
    }
    plist_t hierarchy = plist_dict_get_item(description, "$classes");
    if (hierarchy != nullptr) {
      if (plist_get_node_type(hierarchy) != PLIST_ARRAY) {
        fail("class " + std::to_string(*classUID) + " has a damaged hierarchy");
        return std::nullopt;
      }
      for (plist_t entry : ovu_plistArrayItems(hierarchy)) {
        if (plist_get_node_type(entry) != PLIST_STRING) {
          fail("class " + std::to_string(*classUID) + " has a damaged hierarchy");
          return std::nullopt;
        }
        if (!extent_.value() || !extent_.text(lengthOf(entry))) return std::nullopt;
        objectClass.hierarchy.push_back(stringOf(entry));
        if (!ovu_isPropertyListText(objectClass.hierarchy.back())) {
          fail("class " + std::to_string(*classUID) + " has a damaged hierarchy");
          return std::nullopt;
        }
      }
    }
    return objectClass;
  }

  OVKeyedArchiveReadExtent extent_;
  std::vector<plist_t> objects_;
  size_t count_;
  std::vector<OVArchivedObjectPtr> decoded_;
  std::vector<bool> inProgress_;
  std::string failure_;
};

OVArchivedObjectPtr refuse(OVError* error, const std::string& why) {
  ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
               "The keyed archive is damaged: " + why);
  return nullptr;
}

}  // namespace

OVArchivedObject::OVArchivedObject(Kind kind, std::string text, OVArchivedClass objectClass,
                                   std::vector<Member> members)
    : kind_(kind),
      text_(std::move(text)),
      class_(std::move(objectClass)),
      members_(std::move(members)) {}

OVArchivedObjectPtr OVArchivedObject::null() {
  static const OVArchivedObjectPtr kNull(new OVArchivedObject(Kind::Null, {}, {}, {}));
  return kNull;
}

OVArchivedObjectPtr OVArchivedObject::string(std::string value) {
  return OVArchivedObjectPtr(new OVArchivedObject(Kind::String, std::move(value), {}, {}));
}

OVArchivedObjectPtr OVArchivedObject::dictionary(std::vector<Member> entries) {
  return OVArchivedObjectPtr(new OVArchivedObject(Kind::Dictionary, {}, {}, std::move(entries)));
}

OVArchivedObjectPtr OVArchivedObject::instance(OVArchivedClass objectClass,
                                               std::vector<Member> fields) {
  return OVArchivedObjectPtr(
      new OVArchivedObject(Kind::Instance, {}, std::move(objectClass), std::move(fields)));
}

const std::string* OVArchivedObject::stringValue() const {
  return kind_ == Kind::String ? &text_ : nullptr;
}

const OVArchivedObject* OVArchivedObject::member(std::string_view key) const {
  for (const Member& entry : members_) {
    if (entry.first == key) return entry.second ? entry.second.get() : null().get();
  }
  return nullptr;
}

bool OVArchivedObject::operator==(const OVArchivedObject& other) const {
  if (kind_ != other.kind_ || text_ != other.text_ || !(class_ == other.class_) ||
      members_.size() != other.members_.size()) {
    return false;
  }
  for (size_t i = 0; i < members_.size(); ++i) {
    const Member& mine = members_[i];
    const Member& theirs = other.members_[i];
    if (mine.first != theirs.first) return false;
    const OVArchivedObject& left = mine.second ? *mine.second : *null();
    const OVArchivedObject& right = theirs.second ? *theirs.second : *null();
    if (!(left == right)) return false;
  }
  return true;
}

std::optional<std::string> ovu_keyedArchiveData(const OVArchivedObject& root, OVError* error) {
  ArchiveWriter writer;
  uint64_t rootUID = writer.encode(&root);
  if (!writer.failure().empty()) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
                 "The objects cannot be archived: " + writer.failure());
    return std::nullopt;
  }
  OVPlistNodePtr archive(writer.takeArchive(rootUID));
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_bin(archive.get(), &raw, &length);
  if (raw == nullptr) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
                 "The archive cannot be written as a binary property list");
    return std::nullopt;
  }
  std::string bytes(raw, length);
  plist_to_bin_free(raw);
  return bytes;
}

OVArchivedObjectPtr ovu_unarchiveObject(std::string_view bytes, OVError* error) {
  return ovu_unarchiveObject(bytes, OVPropertyListBounds{}, error);
}

OVArchivedObjectPtr ovu_unarchiveObject(std::string_view bytes, const OVPropertyListBounds& bounds,
                                        OVError* error) {
  std::optional<OVKeyedArchiveTree> tree = ovu_readKeyedArchiveTree(bytes, bounds, error);
  if (!tree) return nullptr;
  ArchiveReader reader(tree->objects, bounds);
  OVArchivedObjectPtr root = reader.decodeReference(tree->rootReference, 0);
  if (!root && !reader.passedBound().empty()) {
    ovu_refuseKeyedArchiveForBound(error, reader.passedBound());
    return nullptr;
  }
  if (!root) return refuse(error, reader.failure());
  return root;
}
