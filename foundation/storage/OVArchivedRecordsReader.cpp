#include "foundation/storage/OVArchivedRecordsReader.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/storage/OVArchivedRecordsNames.h"
#include "foundation/storage/OVBinaryArchiveNodes.h"
#include "foundation/storage/OVKeyedArchiveTree.h"
#include "foundation/storage/OVPlistTextCheck.h"
#include "foundation/storage/OVTreeArchiveNodes.h"

namespace {

// One walk of an archive's frame and records over the objects of either form (Nodes: the binary
// bytes read in place, or libplist's tree), so that both forms are read, refused and counted
// alike. Nothing is followed by recursion, and every dictionary entry and list item looked at,
// every object a UID names and every text handed out (an entry's name as it is compared too)
// counts against the bounds (OVKeyedArchiveReadExtent), so that objects shared many times can
// make the read neither long nor large.
template <class Nodes>
class RecordsWalk {
 public:
  using Node = typename Nodes::Node;

  RecordsWalk(Nodes& nodes, const OVPropertyListBounds& bounds, const OVArchivedRecordsForm& form)
      : nodes_(nodes), bounds_(bounds), form_(form), extent_(bounds) {}

  bool read(const OVArchivedRecordVisitor& visit) {
    // Every object counts as a value, used or not, as the bounds walk counts them.
    if (nodes_.tableObjects() > bounds_.objects) {
      return refusedForBound(ovu_tooManyValuesBound(bounds_));
    }
    std::optional<Node> archive = nodes_.top();
    if (!archive) return fail(nodes_.failure());
    if (archive->kind != OVArchiveNodeKind::Dictionary) return fail("not a keyed archive");
    std::optional<Node> archiver = entry(*archive, "$archiver");
    if (!archiver || !isText(*archiver, kOVKeyedArchiverName)) {
      return fail("not a keyed archive");
    }
    std::optional<Node> version = entry(*archive, "$version");
    if (!version || integer(*version) != kOVKeyedArchiveVersion) {
      return fail("unknown archive version");
    }
    std::optional<Node> objects = entry(*archive, "$objects");
    if (!objects || objects->kind != OVArchiveNodeKind::Array || objects->length == 0) {
      return fail("no objects");
    }
    objects_ = *objects;
    std::optional<Node> null = item(objects_, 0);
    if (!null || !isText(*null, kOVKeyedArchiveNullObject)) {
      return fail("the objects do not begin with $null");
    }
    std::optional<Node> topEntries = entry(*archive, "$top");
    std::optional<Node> rootReference;
    if (topEntries && topEntries->kind == OVArchiveNodeKind::Dictionary) {
      rootReference = entry(*topEntries, "root");
    }
    if (!rootReference) return fail("no root object");
    return readRecords(*rootReference, visit);
  }

  const OVError& error() const { return error_; }

 private:
  bool readRecords(const Node& rootReference, const OVArchivedRecordVisitor& visit) {
    std::optional<Node> root = archivedObject(rootReference);
    if (!root) return false;
    if (root->kind != OVArchiveNodeKind::Dictionary) return fail("the root is not a dictionary");
    std::optional<std::string_view> rootClass = classOf(*root);
    if (!rootClass) return false;
    if (*rootClass != "NSDictionary" && *rootClass != "NSMutableDictionary") {
      return fail("the root is not a dictionary");
    }
    std::optional<Node> keys = entry(*root, kOVArchiveDictionaryKeysKey);
    std::optional<Node> values = entry(*root, kOVArchiveDictionaryObjectsKey);
    if (failed_) return false;
    if (!keys || !values || keys->kind != OVArchiveNodeKind::Array ||
        values->kind != OVArchiveNodeKind::Array || keys->length != values->length) {
      return fail("the dictionary lacks matching keys and objects");
    }
    std::vector<std::string_view> fields(form_.fields.size());
    std::vector<std::optional<Node>> fieldReferences(form_.fields.size());
    for (uint64_t i = 0; i < keys->length; ++i) {
      std::optional<Node> keyReference = item(*keys, i);
      if (!keyReference) return false;
      std::optional<Node> key = archivedObject(*keyReference);
      if (!key) return false;
      if (key->kind != OVArchiveNodeKind::Text) {
        return fail("the dictionary has a key that is not a string");
      }
      std::optional<std::string_view> keyText = text(*key);
      if (!keyText) return false;
      std::optional<Node> recordReference = item(*values, i);
      if (!recordReference) return false;
      std::optional<Node> record = archivedObject(*recordReference);
      if (!record) return false;
      if (!readRecord(*record, fields, fieldReferences)) return false;
      visit(*keyText, fields);
    }
    return true;
  }

  // The fields of one record, an absent or null one as empty text.
  bool readRecord(const Node& record, std::vector<std::string_view>& fields,
                  std::vector<std::optional<Node>>& references) {
    if (record.kind != OVArchiveNodeKind::Dictionary) {
      return fail("an object is of a kind this reader does not hold");
    }
    // One pass over the record's entries, its class among them; the first of equal keys counts.
    std::fill(references.begin(), references.end(), std::nullopt);
    std::optional<Node> classReference;
    for (uint64_t e = 0; e < record.length; ++e) {
      std::optional<std::string_view> name = entryName(record, e);
      if (!name) return false;
      if (!classReference && *name == kOVArchiveClassKey) {
        classReference = entryValue(record, e);
        if (!classReference) return false;
      }
      for (size_t f = 0; f < form_.fields.size(); ++f) {
        if (!references[f] && *name == form_.fields[f]) {
          references[f] = entryValue(record, e);
          if (!references[f]) return false;
        }
      }
    }
    std::optional<std::string_view> recordClass = className(classReference);
    if (!recordClass) return false;
    if (*recordClass != form_.recordClass.name) {
      return fail("a record is not an object of the class " + form_.recordClass.name);
    }
    for (size_t f = 0; f < form_.fields.size(); ++f) {
      fields[f] = {};
      if (!references[f]) continue;
      std::optional<uint64_t> uid = uidOf(*references[f]);
      if (failed_) return false;
      if (!uid) return fail("a reference is not a UID");
      if (*uid == 0) continue;
      std::optional<Node> field = at(*uid);
      if (!field) return false;
      if (field->kind != OVArchiveNodeKind::Text) {
        return fail("a record's " + form_.fields[f] + " is not text");
      }
      std::optional<std::string_view> fieldText = text(*field);
      if (!fieldText) return false;
      fields[f] = *fieldText;
    }
    return true;
  }

  // A member of a container, counted as one value looked at.
  std::optional<Node> slot(const Node& container, uint64_t i) {
    if (!extent_.value()) {
      refusedForBound(extent_.passed());
      return std::nullopt;
    }
    std::optional<Node> member = nodes_.member(container, i);
    if (!member) fail(nodes_.failure());
    return member;
  }
  std::optional<Node> item(const Node& array, uint64_t i) { return slot(array, i); }
  std::optional<Node> entryValue(const Node& dictionary, uint64_t e) {
    return slot(dictionary, dictionary.length + e);
  }
  std::optional<std::string_view> entryName(const Node& dictionary, uint64_t e) {
    std::optional<Node> key = slot(dictionary, e);
    if (!key) return std::nullopt;
    if (key->kind != OVArchiveNodeKind::Text) {
      fail("a dictionary has a key that is not text");
      return std::nullopt;
    }
    return text(*key);
  }

  // The value of the first entry named `name`; nothing when there is none, or on a failure
  // (failed_ then says so).
  std::optional<Node> entry(const Node& dictionary, std::string_view name) {
    for (uint64_t e = 0; e < dictionary.length; ++e) {
      std::optional<std::string_view> key = entryName(dictionary, e);
      if (!key) return std::nullopt;
      if (*key == name) return entryValue(dictionary, e);
    }
    return std::nullopt;
  }

  std::optional<uint64_t> integer(const Node& number) const {
    if (number.kind != OVArchiveNodeKind::Integer) return std::nullopt;
    return nodes_.number(number);
  }

  bool isText(const Node& candidate, std::string_view expected) {
    if (candidate.kind != OVArchiveNodeKind::Text) return false;
    std::optional<std::string_view> value = text(candidate);
    return value && *value == expected;
  }

  // A UTF-8 text of the client's texts (ovu_isPropertyListText). Each use counts against the
  // bounds, since whoever is handed it may copy it.
  std::optional<std::string_view> text(const Node& node) {
    if (!extent_.text(nodes_.textBytes(node))) {
      refusedForBound(extent_.passed());
      return std::nullopt;
    }
    const std::string_view value = nodes_.text(node);
    if (!ovu_isPropertyListText(value)) {
      fail("a text is not UTF-8");
      return std::nullopt;
    }
    return value;
  }

  // The object number a reference names: a UID, or the {"CF$UID": n} dictionary that stands for
  // one (ovu_keyedArchiveReference).
  std::optional<uint64_t> uidOf(const Node& reference) {
    if (reference.kind == OVArchiveNodeKind::UID) return nodes_.number(reference);
    if (reference.kind == OVArchiveNodeKind::Dictionary && reference.length == 1) {
      std::optional<Node> number = entry(reference, "CF$UID");
      if (number) return integer(*number);
    }
    return std::nullopt;
  }

  // Object `uid` of the archive's objects.
  std::optional<Node> at(uint64_t uid) {
    if (!extent_.value()) {
      refusedForBound(extent_.passed());
      return std::nullopt;
    }
    if (uid >= objects_.length) {
      fail("UID " + std::to_string(uid) + " lies past the " + std::to_string(objects_.length) +
           " objects");
      return std::nullopt;
    }
    std::optional<Node> object = nodes_.member(objects_, uid);
    if (!object) fail(nodes_.failure());
    return object;
  }

  // The archive's object a reference names; "$null" is no object here.
  std::optional<Node> archivedObject(const Node& reference) {
    std::optional<uint64_t> uid = uidOf(reference);
    if (failed_) return std::nullopt;
    if (!uid) {
      fail("a reference is not a UID");
      return std::nullopt;
    }
    if (*uid == 0) {
      fail("an object is missing");
      return std::nullopt;
    }
    return at(*uid);
  }

  // The name of the class an object names through "$class".
  std::optional<std::string_view> classOf(const Node& instance) {
    if (instance.kind != OVArchiveNodeKind::Dictionary) {
      fail("an object is of a kind this reader does not hold");
      return std::nullopt;
    }
    std::optional<Node> reference = entry(instance, kOVArchiveClassKey);
    if (failed_) return std::nullopt;
    return className(reference);
  }

  // The name of the class `reference` (an object's "$class") names; each class is read once.
  std::optional<std::string_view> className(const std::optional<Node>& reference) {
    std::optional<uint64_t> uid = reference ? uidOf(*reference) : std::nullopt;
    if (failed_) return std::nullopt;
    if (!uid || *uid == 0 || *uid >= objects_.length) {
      fail("an object has no valid class reference");
      return std::nullopt;
    }
    auto known = classNames_.find(*uid);
    if (known != classNames_.end()) return known->second;
    std::optional<Node> description = at(*uid);
    if (!description) return std::nullopt;
    std::optional<Node> name;
    if (description->kind == OVArchiveNodeKind::Dictionary) {
      name = entry(*description, "$classname");
    }
    if (failed_) return std::nullopt;
    if (!name || name->kind != OVArchiveNodeKind::Text) {
      fail("object " + std::to_string(*uid) + " is not a class description");
      return std::nullopt;
    }
    std::optional<std::string_view> named = text(*name);
    if (named) classNames_.emplace(*uid, *named);
    return named;
  }

  bool refusedForBound(const std::string& bound) {
    if (failed_) return false;
    failed_ = true;
    ovu_refuseKeyedArchiveForBound(&error_, bound);
    return false;
  }

  bool fail(const std::string& why) {
    if (!failed_) {
      failed_ = true;
      ovu_refuseDamagedArchive(&error_, why);
    }
    return false;
  }

  Nodes& nodes_;
  const OVPropertyListBounds& bounds_;
  const OVArchivedRecordsForm& form_;
  Node objects_;
  OVKeyedArchiveReadExtent extent_;
  std::unordered_map<uint64_t, std::string_view> classNames_;
  bool failed_ = false;
  OVError error_;
};

template <class Nodes>
bool walkRecords(Nodes& nodes, const OVPropertyListBounds& bounds,
                 const OVArchivedRecordsForm& form, const OVArchivedRecordVisitor& visit,
                 OVError* error) {
  RecordsWalk<Nodes> walk(nodes, bounds, form);
  if (walk.read(visit)) return true;
  if (error) *error = walk.error();
  return false;
}

}  // namespace

// The binary form, which the registry writes, is read straight from its bytes; any other through
// libplist's tree.
bool ovu_readArchivedRecords(std::string_view bytes, const OVPropertyListBounds& bounds,
                             const OVArchivedRecordsForm& form,
                             const OVArchivedRecordVisitor& visit, OVError* error) {
  if (bytes.substr(0, 8) != "bplist00") {
    OVTreeArchiveNodes nodes;
    if (!nodes.open(bytes, bounds, error)) return false;
    return walkRecords(nodes, bounds, form, visit, error);
  }
  if (bytes.size() > bounds.fileSize) {
    ovu_refuseKeyedArchiveForBound(
        error, "The property list is larger than " + std::to_string(bounds.fileSize) + " bytes");
    return false;
  }
  OVBinaryArchiveNodes nodes(bytes);
  if (!nodes.open()) return ovu_refuseDamagedArchive(error, nodes.failure());
  return walkRecords(nodes, bounds, form, visit, error);
}
