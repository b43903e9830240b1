#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/storage/OVArchiveNodeKind.h"
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVPlistNode.h"

// The objects of a property list of any form read through libplist's tree: the records of an
// archive that is not binary (XML, UIDs written as {"CF$UID": n}), and the object graph of either
// form (OVKeyedArchive.h).
class OVTreeArchiveNodes {
 public:
  // A node of the tree, or the key of a dictionary's entry (which libplist keeps apart).
  struct Node {
    OVArchiveNodeKind kind = OVArchiveNodeKind::Other;
    uint64_t length = 0;
    plist_t node = nullptr;
    std::string_view key;
  };

  // Parses `bytes` (ovu_parseKeyedArchive); false, with *error filled, when it refuses them.
  bool open(std::string_view bytes, const OVPropertyListBounds& bounds, OVError* error);
  // The bounds walk counted the objects already.
  uint64_t tableObjects() const { return 0; }
  std::optional<Node> top() { return nodeOf(tree_.get()); }
  // Item `slot` of an array, or key `slot` (below its length) or value of a dictionary.
  std::optional<Node> member(const Node& container, uint64_t slot);
  uint64_t number(const Node& node) const;
  uint64_t textBytes(const Node& node) const { return node.length; }
  std::string_view text(const Node& node) const;
  // The tree is whole once open: no member it holds is refused.
  const std::string& failure() const { return failure_; }

 private:
  // A dictionary's keys and values in its order, read once.
  using Entries = std::vector<std::pair<std::string, plist_t>>;

  Node nodeOf(plist_t node) const;
  const Entries& entriesOf(plist_t dictionary);

  OVPlistNodePtr tree_;
  std::unordered_map<plist_t, std::vector<plist_t>> items_;
  std::unordered_map<plist_t, Entries> entries_;
  std::string failure_;
};
