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
#include "foundation/storage/OVKeyedArchiveWalk.h"
#include "foundation/storage/OVTreeArchiveNodes.h"

namespace {

// The records of an archive, read over the one walk of its form: every dictionary entry and list
// item looked at, every object a UID names and every text handed out (an entry's name as it is
// compared too) counts against the bounds, since a record shared by many keys is read again at
// each of them. Nothing is followed by recursion.
template <class Nodes>
class RecordsReader {
 public:
  using Walk = OVKeyedArchiveWalk<Nodes, OVArchiveWalkCount::EveryLook>;
  using Node = typename Nodes::Node;

  RecordsReader(Nodes& nodes, const OVPropertyListBounds& bounds, const OVArchivedRecordsForm& form)
      : walk_(nodes, bounds), form_(form) {}

  bool read(const OVArchivedRecordVisitor& visit) {
    std::optional<Node> rootReference = walk_.open();
    return rootReference && readRecords(*rootReference, visit);
  }

  const OVError& error() const { return walk_.error(); }

 private:
  // Kept apart from the opening of the archive: inlined into it, the loop over the records ran
  // some 4% more instructions (a registry of 5,000 packages, under callgrind).
  [[gnu::noinline]] bool readRecords(const Node& rootReference,
                                     const OVArchivedRecordVisitor& visit) {
    std::optional<Node> root = archivedObject(rootReference);
    if (!root) return false;
    if (root->kind != OVArchiveNodeKind::Dictionary) {
      return walk_.fail("the root is not a dictionary");
    }
    std::optional<std::string_view> rootClass = classOf(*root);
    if (!rootClass) return false;
    if (*rootClass != "NSDictionary" && *rootClass != "NSMutableDictionary") {
      return walk_.fail("the root is not a dictionary");
    }
    std::optional<Node> keys = walk_.entry(*root, kOVArchiveDictionaryKeysKey);
    std::optional<Node> values = walk_.entry(*root, kOVArchiveDictionaryObjectsKey);
    if (walk_.failed()) return false;
    if (!keys || !values || keys->kind != OVArchiveNodeKind::Array ||
        values->kind != OVArchiveNodeKind::Array || keys->length != values->length) {
      return walk_.fail("the dictionary lacks matching keys and objects");
    }
    std::vector<std::string_view> fields(form_.fields.size());
    std::vector<std::optional<Node>> fieldReferences(form_.fields.size());
    for (uint64_t i = 0; i < keys->length; ++i) {
      std::optional<Node> keyReference = walk_.item(*keys, i);
      if (!keyReference) return false;
      std::optional<Node> key = archivedObject(*keyReference);
      if (!key) return false;
      if (key->kind != OVArchiveNodeKind::Text) {
        return walk_.fail("the dictionary has a key that is not a string");
      }
      std::optional<std::string_view> keyText = walk_.text(*key);
      if (!keyText) return false;
      std::optional<Node> recordReference = walk_.item(*values, i);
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
      return walk_.fail("an object is of a kind this reader does not hold");
    }
    // One pass over the record's entries, its class among them; the first of equal keys counts.
    std::fill(references.begin(), references.end(), std::nullopt);
    std::optional<Node> classReference;
    for (uint64_t e = 0; e < record.length; ++e) {
      std::optional<std::string_view> name = walk_.entryName(record, e);
      if (!name) return false;
      if (!classReference && *name == kOVArchiveClassKey) {
        classReference = walk_.entryValue(record, e);
        if (!classReference) return false;
      }
      for (size_t f = 0; f < form_.fields.size(); ++f) {
        if (!references[f] && *name == form_.fields[f]) {
          references[f] = walk_.entryValue(record, e);
          if (!references[f]) return false;
        }
      }
    }
    std::optional<std::string_view> recordClass = className(classReference);
    if (!recordClass) return false;
    if (*recordClass != form_.recordClass.name) {
      return walk_.fail("a record is not an object of the class " + form_.recordClass.name);
    }
    for (size_t f = 0; f < form_.fields.size(); ++f) {
      fields[f] = {};
      if (!references[f]) continue;
      std::optional<uint64_t> uid = walk_.uidOf(*references[f]);
      if (walk_.failed()) return false;
      if (!uid) return walk_.fail("a reference is not a UID");
      if (*uid == 0) continue;
      std::optional<Node> field = walk_.at(*uid);
      if (!field) return false;
      if (field->kind != OVArchiveNodeKind::Text) {
        return walk_.fail("a record's " + form_.fields[f] + " is not text");
      }
      std::optional<std::string_view> fieldText = walk_.text(*field);
      if (!fieldText) return false;
      fields[f] = *fieldText;
    }
    return true;
  }

  // The archive's object a reference names; "$null" is no object here.
  std::optional<Node> archivedObject(const Node& reference) {
    std::optional<uint64_t> uid = walk_.uidOf(reference);
    if (walk_.failed()) return std::nullopt;
    if (!uid) return walk_.refuse("a reference is not a UID");
    if (*uid == 0) return walk_.refuse("an object is missing");
    return walk_.at(*uid);
  }

  // The name of the class an object names through "$class".
  std::optional<std::string_view> classOf(const Node& instance) {
    if (instance.kind != OVArchiveNodeKind::Dictionary) {
      return walk_.refuse("an object is of a kind this reader does not hold");
    }
    std::optional<Node> reference = walk_.entry(instance, kOVArchiveClassKey);
    if (walk_.failed()) return std::nullopt;
    return className(reference);
  }

  // The name of the class `reference` (an object's "$class") names; each class is read once.
  std::optional<std::string_view> className(const std::optional<Node>& reference) {
    std::optional<uint64_t> uid = reference ? walk_.uidOf(*reference) : std::nullopt;
    if (walk_.failed()) return std::nullopt;
    if (!uid || *uid == 0 || *uid >= walk_.objectCount()) {
      return walk_.refuse("an object has no valid class reference");
    }
    auto known = classNames_.find(*uid);
    if (known != classNames_.end()) return known->second;
    std::optional<Node> description = walk_.at(*uid);
    if (!description) return std::nullopt;
    std::optional<Node> name;
    if (description->kind == OVArchiveNodeKind::Dictionary) {
      name = walk_.entry(*description, "$classname");
    }
    if (walk_.failed()) return std::nullopt;
    if (!name || name->kind != OVArchiveNodeKind::Text) {
      return walk_.refuse("object " + std::to_string(*uid) + " is not a class description");
    }
    std::optional<std::string_view> named = walk_.text(*name);
    if (named) classNames_.emplace(*uid, *named);
    return named;
  }

  Walk walk_;
  const OVArchivedRecordsForm& form_;
  std::unordered_map<uint64_t, std::string_view> classNames_;
};

template <class Nodes>
bool walkRecords(Nodes& nodes, const OVPropertyListBounds& bounds,
                 const OVArchivedRecordsForm& form, const OVArchivedRecordVisitor& visit,
                 OVError* error) {
  RecordsReader<Nodes> reader(nodes, bounds, form);
  if (reader.read(visit)) return true;
  if (error) *error = reader.error();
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
