/*
 * Turns a graph of archived objects into keyed-archive bytes and back. For writing, ArchiveWriter
 * numbers the objects into one flat list in which they refer to each other by UID, and libplist
 * serialises the result. For reading, the bytes are opened as nodes within the bounds, the walk
 * yields the root reference, and ArchiveReader follows references from there, sharing what it has
 * already decoded. Both directions take UID 0 as null. The writer notes a failure and goes on, so
 * it must be asked for it at the end, while the reader stops at once and leaves the reason in the
 * walk.
 */
#include "foundation/storage/OVKeyedArchive.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/storage/OVArchivedRecordsNames.h"
#include "foundation/storage/OVKeyedArchiveTree.h"
#include "foundation/storage/OVKeyedArchiveWalk.h"
#include "foundation/storage/OVPlistNode.h"
#include "foundation/storage/OVPlistTextCheck.h"
#include "foundation/storage/OVTreeArchiveNodes.h"

namespace {

// Both names decode to the same Dictionary kind, so a mutable dictionary is written back under
// kOVArchiveDictionaryClass.
bool isDictionaryClass(const std::string& name) {
  return name == "NSDictionary" || name == "NSMutableDictionary";
}

// Numbers the objects of a graph into "$objects" as it walks from the root.
class ArchiveWriter {
 public:
  // The null object has to be the first item: encode() answers 0 for null without looking at the
  // list.
  ArchiveWriter() : objects_(plist_new_array()) {
    plist_array_append_item(objects_.get(), plist_new_string(kOVKeyedArchiveNullObject));
  }

  // Returns the UID of the object in "$objects". Equal strings share one UID, but a dictionary or
  // instance is appended anew each time it is met, even when the graph shares it.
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

  // Empty while all could be encoded. It is to be checked before takeArchive(), because encoding
  // carries on after a failure and still returns a UID.
  const std::string& failure() const { return failure_; }

  // Ends the writer's work: the object list moves into the returned tree, which the caller owns,
  // and objects_ is null afterwards. `root` is the UID encode() gave for the root object.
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
  // The UID is the item's index. With the null object at 0, the first node appended gets 1.
  uint64_t append(plist_t node) {
    plist_array_append_item(objects_.get(), node);
    return plist_array_get_size(objects_.get()) - 1;
  }

  // Borrowed from the list, which keeps owning the node; callers fill it in place.
  plist_t slot(uint64_t uid) {
    return plist_array_get_item(objects_.get(), static_cast<uint32_t>(uid));
  }

  // A text with NUL would be cut short by c_str() here, but requireText() has then noted a failure
  // and ovu_keyedArchiveData() drops the whole archive.
  uint64_t encodeString(const std::string& text) {
    requireText(text);
    auto known = strings_.find(text);
    if (known != strings_.end()) return known->second;
    uint64_t uid = append(plist_new_string(text.c_str()));
    strings_.emplace(text, uid);
    return uid;
  }

  // A class is known by its name alone, so the hierarchy that came first with a name is the one
  // written. The names lie inside the description itself and take no UIDs of their own.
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
    // Appended empty to reserve the number, then filled through slot() once the members' UIDs are
    // known.
    uint64_t uid = append(plist_new_dict());
    std::vector<uint64_t> keys;
    // All keys are numbered before any value. For a root dictionary {"a": "b"} the dictionary is
    // 1, "a" is 2, "b" is 3 and the class is 4.
    for (const auto& [key, value] : dictionary.members()) keys.push_back(encodeString(key));
    std::vector<uint64_t> values;
    for (const auto& [key, value] : dictionary.members()) values.push_back(encode(value.get()));
    uint64_t classUID = encodeClass(kOVArchiveDictionaryClass);
    plist_t node = slot(uid);
    plist_dict_set_item(node, kOVArchiveDictionaryKeysKey, uidArray(keys));
    plist_dict_set_item(node, kOVArchiveDictionaryObjectsKey, uidArray(values));
    plist_dict_set_item(node, kOVArchiveClassKey, plist_new_uid(classUID));
    return uid;
  }

  // Numbered like a dictionary, but each field sits in the node under its own name, with no key
  // and value arrays. Field names are therefore not objects and take no UID.
  uint64_t encodeInstance(const OVArchivedObject& instance) {
    uint64_t uid = append(plist_new_dict());
    std::vector<std::pair<std::string, uint64_t>> fields;
    for (const auto& [name, value] : instance.members()) {
      // The class reference is stored under this key below and would replace such a field.
      if (name == kOVArchiveClassKey) {
        failure_ = "a field may not be named " + std::string(kOVArchiveClassKey);
      }
      requireText(name);
      fields.emplace_back(name, encode(value.get()));
    }
    uint64_t classUID = encodeClass(instance.objectClass());
    plist_t node = slot(uid);
    for (const auto& [name, fieldUID] : fields) {
      plist_dict_set_item(node, name.c_str(), plist_new_uid(fieldUID));
    }
    plist_dict_set_item(node, kOVArchiveClassKey, plist_new_uid(classUID));
    return uid;
  }

  // libplist would store another text than this one; see ovu_isPropertyListText.
  void requireText(const std::string& text) {
    // Keeps an earlier reason, so the message names the first unusable text.
    if (!ovu_isPropertyListText(text) && failure_.empty()) {
      failure_ = "a text is not UTF-8 or holds NUL";
    }
  }

  static plist_t uidArray(const std::vector<uint64_t>& uids) {
    plist_t array = plist_new_array();
    for (uint64_t uid : uids) plist_array_append_item(array, plist_new_uid(uid));
    return array;
  }

  // Owned here until takeArchive() releases it; nothing can be encoded after that.
  OVPlistNodePtr objects_;
  // UIDs by text and, apart from them, by class name: a string "Foo" and a class "Foo" are two
  // objects.
  std::map<std::string, uint64_t> strings_;
  std::map<std::string, uint64_t> classes_;
  std::string failure_;
};

// Decodes the objects reachable from the root, each once, over the one walk of the archive's
// form. Every reference followed and every text and class name at each of its uses count against
// the bounds: the graph shares what the archive shares, but whoever walks it meets a shared text
// at every use, and a class at every object of it. What the walk looks at on its way is not
// counted: each object is decoded once, and the tree passed the bounds walk.
class ArchiveReader {
 public:
  using Walk = OVKeyedArchiveWalk<OVTreeArchiveNodes, OVArchiveWalkCount::FollowedAndHandedOut>;
  using Node = OVTreeArchiveNodes::Node;

  // Both vectors have one place for each object of the archive, indexed by UID.
  explicit ArchiveReader(Walk& walk)
      : walk_(walk), decoded_(walk.objectCount()), inProgress_(walk.objectCount(), false) {}

  // The object a reference names; null, with the walk's error set, when the graph is damaged.
  OVArchivedObjectPtr decodeReference(const Node& reference, size_t depth) {
    std::optional<uint64_t> uid = walk_.uidOf(reference);
    // uidOf() gives nothing both when the walk failed and when the node is no UID. Asking failed()
    // first keeps the walk's own reason from being replaced.
    if (walk_.failed()) return nullptr;
    if (!uid) return fail("a reference is not a UID");
    return decode(*uid, depth);
  }

 private:
  // Refuses the archive for `why`: no object, no class.
  std::nullptr_t fail(const std::string& why) {
    walk_.fail(why);
    return nullptr;
  }

  OVArchivedObjectPtr decode(uint64_t uid, size_t depth) {
    // Stands before the shortcuts below so that the walk is asked at each use, including those of
    // null and of objects already decoded.
    std::optional<Node> node = walk_.at(uid);
    if (!node) return nullptr;
    if (uid == 0) return OVArchivedObject::null();
    if (decoded_[uid]) {
      const std::string* text = decoded_[uid]->stringValue();
      // A decoded text met again is charged again: 1,000 bytes add another 1,000 at this use,
      // though the string itself is shared.
      if (text && !walk_.countText(text->size())) return nullptr;
      return decoded_[uid];
    }
    // In a cycle such as 3 to 4 to 3, object 3 is met again while its mark is still set. An object
    // that is merely shared is finished by then and was returned from decoded_ above.
    if (inProgress_[uid]) return fail("object " + std::to_string(uid) + " contains itself");
    // Limits the recursion. The root is at depth 0 and its members at 1, so an object decoded here
    // is at most at depth kOVMaxArchiveDepth - 1.
    if (depth >= kOVMaxArchiveDepth) return fail("the objects nest too deeply");

    OVArchivedObjectPtr object;
    switch (node->kind) {
      case OVArchiveNodeKind::Text: {
        // Counted before the text is copied, so one that breaks the bounds costs no allocation.
        if (!walk_.countText(walk_.textBytes(*node))) return nullptr;
        const std::string_view text = walk_.rawText(*node);
        if (!ovu_isPropertyListText(text)) {
          return fail("object " + std::to_string(uid) + " is not UTF-8 text");
        }
        object = OVArchivedObject::string(std::string(text));
        break;
      }
      case OVArchiveNodeKind::Dictionary:
        inProgress_[uid] = true;
        object = decodeObject(uid, *node, depth + 1);
        inProgress_[uid] = false;
        break;
      // An object of such a kind matters only when a reference leads to it; unreached ones are not
      // looked at here.
      default:
        return fail("object " + std::to_string(uid) + " is of a kind this reader does not hold");
    }
    // After a failure this stores null, which reads the same as not decoded yet.
    decoded_[uid] = object;
    return object;
  }

  // The class is settled first because it decides how the entries are read: as two parallel arrays
  // for a dictionary, or as named fields for anything else. `depth` is already that of the
  // members.
  OVArchivedObjectPtr decodeObject(uint64_t uid, const Node& node, size_t depth) {
    std::optional<OVArchivedClass> objectClass = classOf(uid, node);
    if (!objectClass) return nullptr;
    if (isDictionaryClass(objectClass->name)) return decodeDictionary(uid, node, depth);

    std::vector<OVArchivedObject::Member> fields;
    for (uint64_t e = 0; e < node.length; ++e) {
      std::optional<std::string_view> name = walk_.entryName(node, e);
      if (!name) return nullptr;
      // Already read by classOf(); it is a description and not a field.
      if (*name == kOVArchiveClassKey) continue;
      if (!ovu_isPropertyListText(*name)) {
        return fail("object " + std::to_string(uid) + " has a field name that is not UTF-8 text");
      }
      std::optional<Node> value = walk_.entryValue(node, e);
      if (!value) return nullptr;
      OVArchivedObjectPtr field = decodeReference(*value, depth);
      if (!field) return nullptr;
      fields.emplace_back(std::string(*name), std::move(field));
    }
    return OVArchivedObject::instance(std::move(*objectClass), std::move(fields));
  }

  // Pairs the two arrays by position: keys [2, 3] with objects [4, 5] give 2 to 4 and 3 to 5. The
  // order is kept, and so are repeated keys, of which member() finds the first.
  OVArchivedObjectPtr decodeDictionary(uint64_t uid, const Node& node, size_t depth) {
    std::optional<Node> keys = walk_.entry(node, kOVArchiveDictionaryKeysKey);
    std::optional<Node> values = walk_.entry(node, kOVArchiveDictionaryObjectsKey);
    // A missing entry and a failed walk both give nothing; this leaves the walk's own reason in
    // place.
    if (walk_.failed()) return nullptr;
    // The lengths must agree because one index runs over both arrays.
    if (!keys || !values || keys->kind != OVArchiveNodeKind::Array ||
        values->kind != OVArchiveNodeKind::Array || keys->length != values->length) {
      return fail("dictionary " + std::to_string(uid) + " lacks matching keys and objects");
    }
    std::vector<OVArchivedObject::Member> entries;
    for (uint64_t i = 0; i < keys->length; ++i) {
      std::optional<Node> keyReference = walk_.item(*keys, i);
      if (!keyReference) return nullptr;
      OVArchivedObjectPtr key = decodeReference(*keyReference, depth);
      if (!key) return nullptr;
      // This also refuses a key that refers to UID 0, since the null object is not a string.
      if (key->kind() != OVArchivedObject::Kind::String) {
        return fail("dictionary " + std::to_string(uid) + " has a key that is not a string");
      }
      std::optional<Node> valueReference = walk_.item(*values, i);
      if (!valueReference) return nullptr;
      OVArchivedObjectPtr value = decodeReference(*valueReference, depth);
      if (!value) return nullptr;
      entries.emplace_back(*key->stringValue(), std::move(value));
    }
    return OVArchivedObject::dictionary(std::move(entries));
  }

  // The class an object names through "$class", counted at each use: its name and each name of
  // its hierarchy a value and their bytes.
  std::optional<OVArchivedClass> classOf(uint64_t uid, const Node& node) {
    std::optional<Node> reference = walk_.entry(node, kOVArchiveClassKey);
    std::optional<uint64_t> classUID = reference ? walk_.uidOf(*reference) : std::nullopt;
    if (walk_.failed()) return std::nullopt;
    // UID 0 is the null object, which cannot describe a class.
    if (!classUID || *classUID == 0 || *classUID >= walk_.objectCount()) {
      return walk_.refuse("object " + std::to_string(uid) + " has no valid class reference");
    }
    auto known = classes_.find(*classUID);
    const OVArchivedClass* objectClass =
        known != classes_.end() ? &known->second : readClass(*classUID);
    if (!objectClass) return std::nullopt;
    // readClass() counts the first use itself, so just the later ones are counted here. A class
    // "Foo" with the hierarchy "Foo", "NSObject" adds 3 values and 3 + 3 + 8 = 14 bytes each time.
    if (known != classes_.end()) {
      if (!walk_.countValue() || !walk_.countText(objectClass->name.size())) return std::nullopt;
      for (const std::string& name : objectClass->hierarchy) {
        if (!walk_.countValue() || !walk_.countText(name.size())) return std::nullopt;
      }
    }
    // A copy, which decodeObject() may move from while the cached class stays whole.
    return *objectClass;
  }

  // Class `classUID` read once, counted as one use: a dictionary with a "$classname" string and
  // an optional "$classes" list of strings. Classes are descriptions, not objects: they are read
  // in place and never decoded as part of the graph.
  const OVArchivedClass* readClass(uint64_t classUID) {
    std::optional<Node> description = walk_.object(classUID);
    if (!description) return nullptr;
    std::optional<Node> name;
    if (description->kind == OVArchiveNodeKind::Dictionary) {
      name = walk_.entry(*description, "$classname");
    }
    if (walk_.failed()) return nullptr;
    if (!name || name->kind != OVArchiveNodeKind::Text) {
      return fail("object " + std::to_string(classUID) + " is not a class description");
    }
    // Charged before the name is copied, as for the texts of the graph.
    if (!walk_.countValue() || !walk_.countText(walk_.textBytes(*name))) return nullptr;
    OVArchivedClass objectClass{std::string(walk_.rawText(*name)), {}};
    if (!ovu_isPropertyListText(objectClass.name)) {
      return fail("class " + std::to_string(classUID) + " has a name that is not UTF-8 text");
    }
    const std::string damaged = "class " + std::to_string(classUID) + " has a damaged hierarchy";
    std::optional<Node> hierarchy = walk_.entry(*description, "$classes");
    if (walk_.failed()) return nullptr;
    // Without "$classes" the class is accepted with an empty hierarchy.
    if (hierarchy) {
      if (hierarchy->kind != OVArchiveNodeKind::Array) return fail(damaged);
      for (uint64_t i = 0; i < hierarchy->length; ++i) {
        std::optional<Node> entry = walk_.item(*hierarchy, i);
        if (!entry) return nullptr;
        if (entry->kind != OVArchiveNodeKind::Text) return fail(damaged);
        if (!walk_.countValue() || !walk_.countText(walk_.textBytes(*entry))) return nullptr;
        objectClass.hierarchy.emplace_back(walk_.rawText(*entry));
        if (!ovu_isPropertyListText(objectClass.hierarchy.back())) return fail(damaged);
      }
    }
    // Cached only when complete. An unordered_map keeps its elements in place when it grows, so
    // the pointer stays valid as more classes are read.
    return &classes_.emplace(classUID, std::move(objectClass)).first->second;
  }

  // Borrowed: the walk must outlive the reader and holds the error of a failed decode.
  Walk& walk_;
  // Null where an object is not decoded yet.
  std::vector<OVArchivedObjectPtr> decoded_;
  // Set while an object's members are being decoded, to recognise one that contains itself.
  std::vector<bool> inProgress_;
  std::unordered_map<uint64_t, OVArchivedClass> classes_;
};

}  // namespace

OVArchivedObject::OVArchivedObject(Kind kind, std::string text, OVArchivedClass objectClass,
                                   std::vector<Member> members)
    : kind_(kind),
      text_(std::move(text)),
      class_(std::move(objectClass)),
      members_(std::move(members)) {}

// One shared object for the whole process; the static pointer keeps it alive, so member() can hand
// out its raw address.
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

// Searches in order, so the first of several equal keys wins. A member held as a null pointer
// comes back as the null object, which leaves nullptr to mean that the key is absent.
const OVArchivedObject* OVArchivedObject::member(std::string_view key) const {
  for (const Member& entry : members_) {
    if (entry.first == key) return entry.second ? entry.second.get() : null().get();
  }
  return nullptr;
}

// Compares deeply and in order: the same entries in another order are not equal. A null pointer
// counts as equal to the null object, matching how encode() writes both as UID 0.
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
  // The writer may have gone on past an unusable text, so its archive is not built unless nothing
  // was noted.
  if (!writer.failure().empty()) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
                 "The objects cannot be archived: " + writer.failure());
    return std::nullopt;
  }
  // Takes over the whole tree, the object list included, and frees it on each way out.
  OVPlistNodePtr archive(writer.takeArchive(rootUID));
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_bin(archive.get(), &raw, &length);
  if (raw == nullptr) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
                 "The archive cannot be written as a binary property list");
    return std::nullopt;
  }
  // The length is given because the bytes may hold NUL; the copy lets libplist's buffer be freed
  // at once.
  std::string bytes(raw, length);
  plist_to_bin_free(raw);
  return bytes;
}

OVArchivedObjectPtr ovu_unarchiveObject(std::string_view bytes, OVError* error) {
  return ovu_unarchiveObject(bytes, OVPropertyListBounds{}, error);
}

OVArchivedObjectPtr ovu_unarchiveObject(std::string_view bytes, const OVPropertyListBounds& bounds,
                                        OVError* error) {
  OVTreeArchiveNodes nodes;
  // This step fills *error itself; failures after it are left in the walk and copied out below.
  if (!nodes.open(bytes, bounds, error)) return nullptr;
  ArchiveReader::Walk walk(nodes, bounds);
  std::optional<OVTreeArchiveNodes::Node> rootReference = walk.open();
  OVArchivedObjectPtr root;
  // The reader can go at once: the decoded objects hold their own copies of the texts and so
  // outlive the nodes and the walk.
  if (rootReference) root = ArchiveReader(walk).decodeReference(*rootReference, 0);
  // Covers both a missing root reference and a failed decode, as `root` is null in either case.
  if (!root && error) *error = walk.error();
  return root;
}
