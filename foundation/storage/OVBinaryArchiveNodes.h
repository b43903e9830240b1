#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/storage/OVArchiveNodeKind.h"

// The objects of a binary property list read straight from its bytes, without libplist's tree:
// the registry is read at every launch that needs a record, and building, checking and freeing a
// tree of every value it holds cost several times what the records themselves do. Only the
// objects asked for are read, each checked to lie within the bytes before it is used.
class OVBinaryArchiveNodes {
 public:
  // An object as its marker gives it: its kind, its length (items, entries, text units, or the
  // bytes of an integer or UID) and where what follows the marker begins.
  struct Node {
    OVArchiveNodeKind kind = OVArchiveNodeKind::Other;
    uint64_t length = 0;
    uint64_t at = 0;
    bool utf16 = false;
  };

  explicit OVBinaryArchiveNodes(std::string_view bytes) : bytes_(bytes) {}

  // Reads the trailer; false, with failure() set, when it is damaged.
  bool open();
  // The objects the offset table holds, used or not.
  uint64_t tableObjects() const { return count_; }
  // The top object; nothing, with failure() set, when it is damaged.
  std::optional<Node> top() { return object(top_); }
  // Item `slot` of an array, or key `slot` (below its length) or value of a dictionary.
  std::optional<Node> member(const Node& container, uint64_t slot) {
    return object(bigEndian(container.at + slot * referenceWidth_, referenceWidth_));
  }
  // The value of an integer or a UID.
  uint64_t number(const Node& node) const { return bigEndian(node.at, node.length); }
  // The bytes of a text as the bounds count them: two a unit for UTF-16.
  uint64_t textBytes(const Node& node) const { return node.utf16 ? 2 * node.length : node.length; }
  // A text as UTF-8; a UTF-16 one is converted once and kept for as long as the nodes.
  std::string_view text(const Node& node) {
    return node.utf16 ? convertedText(node) : bytes_.substr(node.at, node.length);
  }
  // Why the last object asked for was refused.
  const std::string& failure() const { return failure_; }

 private:
  // Read for every reference and number, so kept where the compiler can inline it.
  uint64_t bigEndian(uint64_t at, uint64_t width) const {
    uint64_t value = 0;
    for (uint64_t i = 0; i < width; ++i) {
      value = (value << 8) | static_cast<uint8_t>(bytes_[at + i]);
    }
    return value;
  }
  bool fits(uint64_t at, uint64_t size) const { return at <= tableAt_ && size <= tableAt_ - at; }
  std::optional<Node> object(uint64_t index);
  std::string_view convertedText(const Node& node);
  std::nullopt_t refuse(std::string why);

  std::string_view bytes_;
  uint8_t offsetWidth_ = 0;
  uint8_t referenceWidth_ = 0;
  uint64_t count_ = 0;
  uint64_t top_ = 0;
  uint64_t tableAt_ = 0;
  std::deque<std::string> converted_;
  std::unordered_map<uint64_t, std::string_view> convertedAt_;
  std::string failure_;
};
