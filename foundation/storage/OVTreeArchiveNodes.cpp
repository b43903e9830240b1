#include "foundation/storage/OVTreeArchiveNodes.h"

#include <cstdlib>
#include <memory>

#include "foundation/storage/OVPlistTextCheck.h"

namespace {

struct MallocDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

}  // namespace

bool OVTreeArchiveNodes::open(std::string_view bytes, const OVPropertyListBounds& bounds,
                              OVError* error) {
  OVError boundsError;
  if (!ovu_propertyListIsWithinBounds(bytes, bounds, &boundsError)) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
                 "The keyed archive is refused: " + boundsError.description,
                 std::make_shared<OVError>(boundsError));
    return false;
  }
  const char* damage = nullptr;
  if (ovu_propertyListMayHoldNulText(bytes)) {
    damage = "not a readable property list";
  } else {
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    tree_.reset(raw);
    if (raw == nullptr) damage = "not a property list";
  }
  if (damage == nullptr) return true;
  ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
               std::string("The keyed archive is damaged: ") + damage);
  return false;
}

OVTreeArchiveNodes::Node OVTreeArchiveNodes::nodeOf(plist_t node) const {
  Node found;
  found.node = node;
  switch (plist_get_node_type(node)) {
    case PLIST_UINT:
      found.kind = OVArchiveNodeKind::Integer;
      break;
    case PLIST_UID:
      found.kind = OVArchiveNodeKind::UID;
      break;
    case PLIST_STRING:
      found.kind = OVArchiveNodeKind::Text;
      plist_get_string_ptr(node, &found.length);
      break;
    case PLIST_ARRAY:
      found.kind = OVArchiveNodeKind::Array;
      found.length = plist_array_get_size(node);
      break;
    case PLIST_DICT:
      found.kind = OVArchiveNodeKind::Dictionary;
      found.length = plist_dict_get_size(node);
      break;
    default:
      break;
  }
  return found;
}

const OVTreeArchiveNodes::Entries& OVTreeArchiveNodes::entriesOf(plist_t dictionary) {
  auto [found, added] = entries_.try_emplace(dictionary);
  if (!added) return found->second;
  plist_dict_iter rawIterator = nullptr;
  plist_dict_new_iter(dictionary, &rawIterator);
  std::unique_ptr<void, MallocDeleter> iterator(rawIterator);
  for (;;) {
    char* rawKey = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(dictionary, iterator.get(), &rawKey, &item);
    std::unique_ptr<char, MallocDeleter> key(rawKey);
    if (item == nullptr) break;
    found->second.keys.push_back(keys_.emplace_back(key ? key.get() : ""));
    found->second.values.push_back(item);
  }
  return found->second;
}

std::optional<OVTreeArchiveNodes::Node> OVTreeArchiveNodes::member(const Node& container,
                                                                   uint64_t slot) {
  if (container.kind == OVArchiveNodeKind::Array) {
    auto [found, added] = items_.try_emplace(container.node);
    if (added) found->second = ovu_plistArrayItems(container.node);
    return nodeOf(found->second.at(slot));
  }
  const Entries& entries = entriesOf(container.node);
  if (slot >= entries.keys.size()) return nodeOf(entries.values.at(slot - entries.keys.size()));
  Node key;
  key.kind = OVArchiveNodeKind::Text;
  key.key = entries.keys[slot];
  key.length = key.key.size();
  return key;
}

uint64_t OVTreeArchiveNodes::number(const Node& node) const {
  uint64_t value = 0;
  if (node.kind == OVArchiveNodeKind::UID) {
    plist_get_uid_val(node.node, &value);
  } else {
    plist_get_uint_val(node.node, &value);
  }
  return value;
}

std::string_view OVTreeArchiveNodes::text(const Node& node) const {
  if (node.node == nullptr) return node.key;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node.node, &length);
  return text ? std::string_view(text, length) : std::string_view();
}
