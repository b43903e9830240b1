/*
 * Walks a parsed property list by position: a container node and a slot give the next node. open()
 * must succeed first, since the nodes lead into the tree it fills. They are light handles into
 * that tree or into the cached entry lists, so they are valid only while this object lives.
 */
#include "foundation/storage/OVTreeArchiveNodes.h"

#include "foundation/storage/OVKeyedArchiveTree.h"

bool OVTreeArchiveNodes::open(std::string_view bytes, const OVPropertyListBounds& bounds,
                              OVError* error) {
  tree_ = ovu_parseKeyedArchive(bytes, bounds, error);
  return tree_ != nullptr;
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
  // try_emplace leaves an existing entry alone, so a dictionary is listed only on the first call.
  // References to the map's values survive its growth, so key views handed out earlier stay good.
  auto [found, added] = entries_.try_emplace(dictionary);
  if (added) found->second = ovu_plistDictEntries(dictionary);
  return found->second;
}

std::optional<OVTreeArchiveNodes::Node> OVTreeArchiveNodes::member(const Node& container,
                                                                   uint64_t slot) {
  if (container.kind == OVArchiveNodeKind::Array) {
    auto [found, added] = items_.try_emplace(container.node);
    if (added) found->second = ovu_plistArrayItems(container.node);
    return nodeOf(found->second.at(slot));
  }
  // Slots run over the keys, then the values. With 2 entries, slots 0 and 1 are keys and slot 3 is
  // the value at 3 - 2 = 1; for slot 4, at() throws std::out_of_range.
  const Entries& entries = entriesOf(container.node);
  if (slot >= entries.size()) return nodeOf(entries.at(slot - entries.size()).second);
  Node key;
  key.kind = OVArchiveNodeKind::Text;
  key.key = entries[slot].first;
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
  // A dictionary key has no tree node of its own; its text is the view into entries_.
  if (node.node == nullptr) return node.key;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node.node, &length);
  return text ? std::string_view(text, length) : std::string_view();
}
