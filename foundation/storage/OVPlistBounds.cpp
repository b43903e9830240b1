#include "foundation/storage/OVPlistBounds.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "foundation/storage/OVBinaryPlistTrailer.h"

namespace {

struct Failure {
  long code = 0;
  std::string description;
};

Failure damaged(std::string why) {
  return {kOVPropertyListErrorUnreadable, "The property list is damaged: " + std::move(why)};
}

Failure tooDeep() {
  return {kOVPropertyListErrorTooLarge, "The property list nests deeper than " +
                                            std::to_string(kOVMaxPropertyListDepth) + " levels"};
}

Failure tooManyValues(const OVPropertyListBounds& bounds) {
  return {kOVPropertyListErrorTooLarge,
          "The property list holds more than " + std::to_string(bounds.objects) + " values"};
}

Failure tooManyBytes(const OVPropertyListBounds& bounds) {
  return {kOVPropertyListErrorTooLarge, "The property list holds more than " +
                                            std::to_string(bounds.expandedBytes) +
                                            " bytes of texts and data"};
}

// The binary format: a header, the objects, a table of their offsets, and a trailer giving the
// widths of offsets and references, the number of objects, the top object and where the table
// starts. Arrays, sets and dictionaries hold references (indexes into the table), so one
// object may be used any number of times, and libplist reads it again at every use.
class BinaryWalk {
 public:
  BinaryWalk(std::string_view bytes, const OVPropertyListBounds& bounds)
      : bytes_(bytes), bounds_(bounds) {}

  std::optional<Failure> run() {
    if (std::optional<Failure> failure = readTrailer()) return failure;
    marks_.assign(count_, Mark::Unseen);
    extents_.assign(count_, Extent{});
    Extent total;
    if (!measure(top_, 1, total)) return failure_;
    return std::nullopt;
  }

 private:
  enum class Mark : uint8_t { Unseen, Open, Measured };

  // What an object stands for once every reference below it is followed: values, bytes of
  // texts and data, and levels (1 for an object without references).
  struct Extent {
    uint64_t values = 0;
    uint64_t bytes = 0;
    uint64_t depth = 0;
  };

  // What readObject learns of an object.
  struct Object {
    uint64_t payloadBytes = 0;
    uint64_t referencesAt = 0;
    uint64_t references = 0;
  };

  std::optional<uint64_t> bigEndian(uint64_t at, uint64_t width) const {
    if (at > bytes_.size() || bytes_.size() - at < width) return std::nullopt;
    uint64_t value = 0;
    for (uint64_t i = 0; i < width; ++i) {
      value = (value << 8) | static_cast<uint8_t>(bytes_[at + i]);
    }
    return value;
  }

  std::optional<Failure> readTrailer() {
    std::string reason;
    const std::optional<OVBinaryPlistTrailer> trailer = ovu_binaryPlistTrailer(bytes_, &reason);
    if (!trailer) return damaged(reason);
    offsetWidth_ = trailer->offsetWidth;
    referenceWidth_ = trailer->referenceWidth;
    count_ = trailer->count;
    top_ = trailer->top;
    objectsEnd_ = trailer->offsetTableAt;
    // Only objects that are used count, but a table this long is never one the client wrote,
    // and the walk keeps a note per object.
    if (count_ > bounds_.objects) return tooManyValues(bounds_);
    return std::nullopt;
  }

  bool fail(Failure failure) {
    failure_ = std::move(failure);
    return false;
  }

  bool runsPast(uint64_t index) {
    return fail(damaged("object " + std::to_string(index) + " runs past the objects"));
  }

  bool fits(uint64_t index, uint64_t at, uint64_t size) {
    return (at <= objectsEnd_ && size <= objectsEnd_ - at) || runsPast(index);
  }

  // The length of a data, text or container object: the low four bits of its marker or, when
  // they are all set, the integer object of 1, 2, 4 or 8 bytes that follows the marker.
  bool readLength(uint64_t index, uint8_t marker, uint64_t& at, uint64_t& length) {
    length = marker & 0x0f;
    if (length != 0x0f) return true;
    std::optional<uint64_t> integer = bigEndian(at, 1);
    if (!integer || (*integer & 0xf0) != 0x10 || (*integer & 0x0f) > 3) {
      return fail(damaged("object " + std::to_string(index) + " has a length that is not a " +
                          "small integer"));
    }
    const uint64_t width = uint64_t{1} << (*integer & 0x0f);
    if (!fits(index, at + 1, width)) return false;
    length = *bigEndian(at + 1, width);
    at += 1 + width;
    return true;
  }

  // Reads object `index`, which must lie with all it holds between the header and the offset
  // table, as libplist requires. Markers the format does not define are refused, so that no
  // object is read as something other than what it is measured as here.
  bool readObject(uint64_t index, Object& object) {
    std::optional<uint64_t> offset = bigEndian(objectsEnd_ + index * offsetWidth_, offsetWidth_);
    if (!offset || *offset < OVBinaryPlistTrailer::kHeaderSize || *offset >= objectsEnd_) {
      return fail(damaged("object " + std::to_string(index) + " lies outside the objects"));
    }
    const auto marker = static_cast<uint8_t>(bytes_[*offset]);
    const uint8_t kind = marker >> 4;
    const uint8_t low = marker & 0x0f;
    uint64_t at = *offset + 1;
    switch (kind) {
      case 0x0:  // null, false, true
        if (low == 0x0 || low == 0x8 || low == 0x9) return true;
        break;
      case 0x1:  // integer of 1, 2, 4, 8 or 16 bytes
        if (low <= 4) return fits(index, at, uint64_t{1} << low);
        break;
      case 0x2:  // real of 4 or 8 bytes
        if (low == 2 || low == 3) return fits(index, at, uint64_t{1} << low);
        break;
      case 0x3:  // date
        if (low == 3) return fits(index, at, 8);
        break;
      case 0x8:  // UID of 1 to 8 bytes
        if (low <= 7) return fits(index, at, low + 1);
        break;
      case 0x4:    // data
      case 0x5:    // ASCII text
      case 0x6: {  // UTF-16 text
        const uint64_t unit = kind == 0x6 ? 2 : 1;
        uint64_t length = 0;
        if (!readLength(index, marker, at, length)) return false;
        if (length > (objectsEnd_ - at) / unit) return runsPast(index);
        object.payloadBytes = length * unit;
        return true;
      }
      case 0xa:    // array
      case 0xc:    // set, which libplist reads as an array
      case 0xd: {  // dictionary: its key references, then its value references
        const uint64_t perEntry = kind == 0xd ? 2 : 1;
        uint64_t length = 0;
        if (!readLength(index, marker, at, length)) return false;
        if (length > (objectsEnd_ - at) / referenceWidth_ / perEntry) return runsPast(index);
        object.referencesAt = at;
        object.references = length * perEntry;
        return true;
      }
      default:
        break;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", marker);
    return fail(damaged("object " + std::to_string(index) + " has the unknown marker " + hex));
  }

  // Measures object `index` used at `depth`. Each object is read once; a shared object's
  // extent is kept and counted again at every further use. An object met again while it is
  // being measured holds itself, which libplist would follow without end.
  bool measure(uint64_t index, uint64_t depth, Extent& extent) {
    if (index >= count_) {
      return fail(damaged("a reference to object " + std::to_string(index) + " of " +
                          std::to_string(count_)));
    }
    if (marks_[index] == Mark::Measured) {
      extent = extents_[index];
      return depth - 1 + extent.depth <= kOVMaxPropertyListDepth || fail(tooDeep());
    }
    if (marks_[index] == Mark::Open) {
      return fail(damaged("object " + std::to_string(index) + " holds itself"));
    }
    if (depth > kOVMaxPropertyListDepth) return fail(tooDeep());
    marks_[index] = Mark::Open;
    Object object;
    if (!readObject(index, object)) return false;
    Extent own{1, object.payloadBytes, 1};
    if (own.bytes > bounds_.expandedBytes) return fail(tooManyBytes(bounds_));
    for (uint64_t i = 0; i < object.references; ++i) {
      const uint64_t reference =
          *bigEndian(object.referencesAt + i * referenceWidth_, referenceWidth_);
      Extent below;
      if (!measure(reference, depth + 1, below)) return false;
      own.values += below.values;
      own.bytes += below.bytes;
      own.depth = std::max(own.depth, below.depth + 1);
      if (own.values > bounds_.objects) return fail(tooManyValues(bounds_));
      if (own.bytes > bounds_.expandedBytes) return fail(tooManyBytes(bounds_));
    }
    marks_[index] = Mark::Measured;
    extents_[index] = own;
    extent = own;
    return true;
  }

  std::string_view bytes_;
  const OVPropertyListBounds& bounds_;
  uint64_t offsetWidth_ = 0;
  uint64_t referenceWidth_ = 0;
  uint64_t count_ = 0;
  uint64_t top_ = 0;
  // Where the offset table starts; every object and what it holds lie before it.
  uint64_t objectsEnd_ = 0;
  std::vector<Mark> marks_;
  std::vector<Extent> extents_;
  Failure failure_;
};

// Finds the elements of an XML property list the way libplist's reader meets them: comments
// and CDATA sections end at the first "-->" and "]]>", processing instructions at the first
// "?>" outside double quotes, a DOCTYPE at the first ">" outside double quotes or, with an
// internal subset, at the first "]>" outside them, and a tag at the first ">" outside double
// quotes. Every element that is not empty is counted as a level, so the levels found are never
// fewer than the containers libplist nests (the plist element adds one). An XML text holds no
// shared values: its size bounds its texts and data.
class XMLScan {
 public:
  XMLScan(std::string_view text, const OVPropertyListBounds& bounds)
      : text_(text), bounds_(bounds) {}

  std::optional<Failure> run() {
    size_t at = 0;
    while ((at = text_.find('<', at)) != std::string_view::npos) {
      ++at;
      if (at == text_.size()) return damaged("a tag runs past the end");
      if (text_[at] == '?') {
        at = findOutsideQuotes("?>", at + 1);
        if (at == std::string_view::npos) return damaged("a processing instruction is not closed");
        at += 2;
      } else if (startsWith(at, "!--")) {
        at = text_.find("-->", at + 3);
        if (at == std::string_view::npos) return damaged("a comment is not closed");
        at += 3;
      } else if (startsWith(at, "![CDATA[")) {
        at = text_.find("]]>", at + 8);
        if (at == std::string_view::npos) return damaged("a CDATA section is not closed");
        at += 3;
      } else if (startsWith(at, "!DOCTYPE")) {
        at = findAnyOutsideQuotes("[>", at + 8);
        if (at != std::string_view::npos && text_[at] == '[') at = findOutsideQuotes("]>", at);
        if (at == std::string_view::npos) return damaged("the document type is not closed");
        at += text_[at] == '>' ? 1 : 2;
      } else if (text_[at] == '!') {
        return damaged("an unknown declaration");
      } else if (std::optional<Failure> failure = readTag(at)) {
        return failure;
      }
    }
    return std::nullopt;
  }

 private:
  bool startsWith(size_t at, std::string_view prefix) const {
    return text_.substr(at, prefix.size()) == prefix;
  }

  size_t findOutsideQuotes(std::string_view needle, size_t at) const {
    while (at < text_.size()) {
      if (startsWith(at, needle)) return at;
      if (text_[at] == '"') {
        at = text_.find('"', at + 1);
        if (at == std::string_view::npos) return at;
      }
      ++at;
    }
    return std::string_view::npos;
  }

  size_t findAnyOutsideQuotes(std::string_view characters, size_t at) const {
    while (at < text_.size()) {
      if (characters.find(text_[at]) != std::string_view::npos) return at;
      if (text_[at] == '"') {
        at = text_.find('"', at + 1);
        if (at == std::string_view::npos) return at;
      }
      ++at;
    }
    return std::string_view::npos;
  }

  // The tag whose name starts at `at`: its name ends at a blank, "<" or ">"; what follows the
  // name may quote a ">".
  std::optional<Failure> readTag(size_t& at) {
    size_t end = text_.find_first_of(" \t\r\n<>", at);
    if (end != std::string_view::npos && text_[end] != '>') end = findAnyOutsideQuotes("<>", end);
    if (end == std::string_view::npos || text_[end] != '>') return damaged("a tag is not closed");
    const bool closing = text_[at] == '/';
    const bool empty = text_[end - 1] == '/';
    at = end + 1;
    if (closing) {
      if (levels_ == 0) return damaged("a closing tag without its opening tag");
      --levels_;
      return std::nullopt;
    }
    // The plist element around the values is one element and one level more.
    if (++elements_ > bounds_.objects + 1) return tooManyValues(bounds_);
    if (levels_ + 1 > kOVMaxPropertyListDepth + 1) return tooDeep();
    if (!empty) ++levels_;
    return std::nullopt;
  }

  std::string_view text_;
  const OVPropertyListBounds& bounds_;
  size_t levels_ = 0;
  uint64_t elements_ = 0;
};

}  // namespace

bool ovu_propertyListExtentIsWithinBounds(const OVPropertyListExtent& extent,
                                          const OVPropertyListBounds& bounds, OVError* error) {
  std::optional<Failure> failure;
  if (extent.fileSize > bounds.fileSize) {
    failure = Failure{kOVPropertyListErrorTooLarge, "The property list is larger than " +
                                                        std::to_string(bounds.fileSize) + " bytes"};
  } else if (extent.values > bounds.objects) {
    failure = tooManyValues(bounds);
  } else if (extent.expandedBytes > bounds.expandedBytes) {
    failure = tooManyBytes(bounds);
  }
  if (!failure) return true;
  ovu_setError(error, kOVPropertyListErrorDomain, failure->code, std::move(failure->description));
  return false;
}

bool ovu_propertyListIsWithinBounds(std::string_view bytes, OVError* error) {
  return ovu_propertyListIsWithinBounds(bytes, OVPropertyListBounds{}, error);
}

bool ovu_propertyListIsWithinBounds(std::string_view bytes, const OVPropertyListBounds& bounds,
                                    OVError* error) {
  std::optional<Failure> failure;
  if (bytes.size() > bounds.fileSize) {
    failure = Failure{kOVPropertyListErrorTooLarge, "The property list is larger than " +
                                                        std::to_string(bounds.fileSize) + " bytes"};
  } else if (bytes.substr(0, OVBinaryPlistTrailer::kMagic.size()) == OVBinaryPlistTrailer::kMagic) {
    failure = BinaryWalk(bytes, bounds).run();
  } else {
    failure = XMLScan(bytes, bounds).run();
  }
  if (!failure) return true;
  ovu_setError(error, kOVPropertyListErrorDomain, failure->code, std::move(failure->description));
  return false;
}
