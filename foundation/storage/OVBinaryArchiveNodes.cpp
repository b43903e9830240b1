/*
 * Reads single objects of a binary property list by their number, building no tree. open() has to
 * succeed first: it takes the widths, the object count and the table's place from the trailer, and
 * object() relies on them to find an object's bytes and check that they end before the offset
 * table. What a marker says becomes a Node, which the other methods turn into numbers, members or
 * text. UTF-16 text is converted when it is asked for and kept by position.
 */
#include "foundation/storage/OVBinaryArchiveNodes.h"

#include "foundation/storage/OVBinaryPlistTrailer.h"

namespace {

// Writes three bytes for U+20AC: e2, 82, ac. A lone surrogate is written the same way, which gives
// bytes that are not valid UTF-8.
void appendUTF8(std::string& out, uint32_t point) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
  }
}

}  // namespace

// Until this succeeds count_ is 0, so object() refuses any index.
bool OVBinaryArchiveNodes::open() {
  const std::optional<OVBinaryPlistTrailer> trailer = ovu_binaryPlistTrailer(bytes_, &failure_);
  if (!trailer) return false;
  offsetWidth_ = trailer->offsetWidth;
  referenceWidth_ = trailer->referenceWidth;
  count_ = trailer->count;
  top_ = trailer->top;
  tableAt_ = trailer->offsetTableAt;
  return true;
}

std::nullopt_t OVBinaryArchiveNodes::refuse(std::string why) {
  failure_ = std::move(why);
  return std::nullopt;
}

// Object `index` of the offset table, read from its marker and checked to lie within the
// objects whole.
std::optional<OVBinaryArchiveNodes::Node> OVBinaryArchiveNodes::object(uint64_t index) {
  // Must come before the table is read: the trailer check vouches for `count_` entries and no
  // more.
  if (index >= count_) {
    return refuse("a reference to object " + std::to_string(index) + " of " +
                  std::to_string(count_));
  }
  // With the table at 100 and offsets of 2 bytes, object 3 has its offset in bytes 106 and 107.
  const uint64_t offset = bigEndian(tableAt_ + index * offsetWidth_, offsetWidth_);
  if (offset < OVBinaryPlistTrailer::kHeaderSize || offset >= tableAt_) {
    return refuse("object " + std::to_string(index) + " lies outside the objects");
  }
  const auto marker = static_cast<uint8_t>(bytes_[offset]);
  const uint8_t kind = marker >> 4;
  const uint8_t low = marker & 0x0f;
  Node found;
  found.at = offset + 1;
  uint64_t unit = 0;
  switch (kind) {
    case 0x1:  // integer of 1, 2, 4 or 8 bytes
      // A wider integer is not refused: it comes back as Other with length 0, and the caller
      // decides.
      if (low > 3) return found;
      found.kind = OVArchiveNodeKind::Integer;
      found.length = uint64_t{1} << low;
      break;
    case 0x8:  // UID of 1 to 8 bytes
      if (low > 7) return found;
      found.kind = OVArchiveNodeKind::UID;
      found.length = low + 1;
      break;
    case 0x5:
      found.kind = OVArchiveNodeKind::Text;
      unit = 1;
      break;
    case 0x6:
      found.kind = OVArchiveNodeKind::Text;
      found.utf16 = true;
      unit = 2;
      break;
    case 0xa:  // array, and set, which libplist also reads as an array
    case 0xc:
      found.kind = OVArchiveNodeKind::Array;
      unit = referenceWidth_;
      break;
    case 0xd:
      found.kind = OVArchiveNodeKind::Dictionary;
      // An entry takes two references, all the keys' first and then the values', so value i is
      // member slot length + i.
      unit = 2 * referenceWidth_;
      break;
    default:
      return found;
  }
  auto runsPast = [&] {
    return refuse("object " + std::to_string(index) + " runs past the objects");
  };
  if (unit != 0) {
    found.length = low;
    // A low half of 15 means the length follows as an integer of its own. After 5f 10 14 the
    // length is 20 and the characters begin three bytes past the marker's offset.
    if (low == 0x0f) {
      const uint64_t lengthMarker = fits(found.at, 1) ? static_cast<uint8_t>(bytes_[found.at]) : 0;
      if ((lengthMarker & 0xf0) != 0x10 || (lengthMarker & 0x0f) > 3) {
        return refuse("object " + std::to_string(index) +
                      " has a length that is not a small integer");
      }
      const uint64_t width = uint64_t{1} << (lengthMarker & 0x0f);
      if (!fits(found.at + 1, width)) return runsPast();
      found.length = bigEndian(found.at + 1, width);
      found.at += 1 + width;
    }
    // Dividing the room left avoids multiplying a length from the file, which could overflow; the
    // first test keeps the subtraction from wrapping.
    if (found.at > tableAt_ || found.length > (tableAt_ - found.at) / unit) {
      return runsPast();
    }
  } else if (!fits(found.at, found.length)) {
    return runsPast();
  }
  return found;
}

std::string_view OVBinaryArchiveNodes::convertedText(const Node& node) {
  if (auto known = convertedAt_.find(node.at); known != convertedAt_.end()) return known->second;
  // A deque does not move its elements when it grows at the end, so views handed out earlier stay
  // valid.
  std::string& converted = converted_.emplace_back();
  for (uint64_t i = 0; i < node.length; ++i) {
    uint32_t point = static_cast<uint32_t>(bigEndian(node.at + 2 * i, 2));
    if (point >= 0xd800 && point < 0xdc00 && i + 1 < node.length) {
      const uint32_t low = static_cast<uint32_t>(bigEndian(node.at + 2 * (i + 1), 2));
      if (low >= 0xdc00 && low < 0xe000) {
        // The pair d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600; the extra step of i skips
        // its second half.
        point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
        ++i;
      }
    }
    // A surrogate left alone is not text; it makes the text fail the reader's check.
    appendUTF8(converted, point);
  }
  // Stored once the text is complete, since appending more could move its characters away from the
  // view.
  convertedAt_.emplace(node.at, converted);
  return converted;
}
