#include "foundation/storage/OVArchivedRecordsReaders.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/storage/OVArchivedRecordsNames.h"
#include "foundation/storage/OVBinaryPlistTrailer.h"
#include "foundation/storage/OVKeyedArchiveTree.h"
#include "foundation/storage/OVPlistTextCheck.h"

namespace {

// Reads the records of a binary archive straight from its bytes, without libplist's tree: the
// registry is read at every launch that needs a record, and building, checking and freeing a
// tree of every value it holds cost several times what the records themselves do. Only the
// objects the records reach are read, each checked to lie within the bytes before it is used;
// nothing is followed by recursion, and every dictionary entry and list item looked at, every
// object a UID names and every text handed out counts against the bounds
// (OVKeyedArchiveReadExtent), so that objects shared many times can make the read neither long nor
// large.
class BinaryRecordsReader {
 public:
  BinaryRecordsReader(std::string_view bytes, const OVPropertyListBounds& bounds,
                      const OVArchivedRecordsForm& form)
      : bytes_(bytes), bounds_(bounds), form_(form), extent_(bounds) {}

  bool read(const OVArchivedRecordVisitor& visit) {
    if (!readTrailer()) return false;
    std::optional<Object> archive = object(top_);
    if (!archive) return false;
    if (archive->kind != Kind::Dictionary) return fail("not a keyed archive");
    std::optional<Object> archiver = entry(*archive, "$archiver");
    if (!archiver || !isText(*archiver, kOVKeyedArchiverName)) {
      return fail("not a keyed archive");
    }
    std::optional<Object> version = entry(*archive, "$version");
    if (!version || integer(*version) != kOVKeyedArchiveVersion) {
      return fail("unknown archive version");
    }
    std::optional<Object> objects = entry(*archive, "$objects");
    if (!objects || objects->kind != Kind::Array || objects->length == 0) {
      return fail("no objects");
    }
    objects_ = *objects;
    std::optional<Object> null = item(objects_, 0);
    if (!null || !isText(*null, kOVKeyedArchiveNullObject)) {
      return fail("the objects do not begin with $null");
    }
    std::optional<Object> topEntries = entry(*archive, "$top");
    std::optional<Object> rootReference;
    if (topEntries && topEntries->kind == Kind::Dictionary) {
      rootReference = entry(*topEntries, "root");
    }
    if (!rootReference) return fail("no root object");
    return readRecords(*rootReference, visit);
  }

  const OVError& error() const { return error_; }

 private:
  enum class Kind : uint8_t { Other, Integer, UID, ASCIIText, UTF16Text, Array, Dictionary };

  // An object as its marker gives it: its kind, its length (items, entries, characters, or the
  // bytes of an integer or UID) and where what follows the marker begins.
  struct Object {
    Kind kind = Kind::Other;
    uint64_t length = 0;
    uint64_t at = 0;
  };

  bool readRecords(const Object& rootReference, const OVArchivedRecordVisitor& visit) {
    std::optional<Object> root = archivedObject(rootReference);
    if (!root) return false;
    if (root->kind != Kind::Dictionary) return fail("the root is not a dictionary");
    std::optional<std::string_view> rootClass = classOf(*root);
    if (!rootClass) return false;
    if (*rootClass != "NSDictionary" && *rootClass != "NSMutableDictionary") {
      return fail("the root is not a dictionary");
    }
    std::optional<Object> keys = entry(*root, "NS.keys");
    std::optional<Object> values = entry(*root, "NS.objects");
    if (failed_) return false;
    if (!keys || !values || keys->kind != Kind::Array || values->kind != Kind::Array ||
        keys->length != values->length) {
      return fail("the dictionary lacks matching keys and objects");
    }
    std::vector<std::string_view> fields(form_.fields.size());
    std::vector<std::optional<Object>> fieldReferences(form_.fields.size());
    for (uint64_t i = 0; i < keys->length; ++i) {
      std::optional<Object> keyReference = item(*keys, i);
      if (!keyReference) return false;
      std::optional<Object> key = archivedObject(*keyReference);
      if (!key) return false;
      if (key->kind != Kind::ASCIIText && key->kind != Kind::UTF16Text) {
        return fail("the dictionary has a key that is not a string");
      }
      std::optional<std::string_view> keyText = text(*key);
      if (!keyText) return false;
      std::optional<Object> recordReference = item(*values, i);
      if (!recordReference) return false;
      std::optional<Object> record = archivedObject(*recordReference);
      if (!record) return false;
      if (!readRecord(*record, fields, fieldReferences)) return false;
      visit(*keyText, fields);
    }
    return true;
  }

  // The fields of one record, an absent or null one as empty text.
  bool readRecord(const Object& record, std::vector<std::string_view>& fields,
                  std::vector<std::optional<Object>>& references) {
    if (record.kind != Kind::Dictionary) {
      return fail("an object is of a kind this reader does not hold");
    }
    // One pass over the record's entries, its class among them; the first of equal keys counts.
    std::fill(references.begin(), references.end(), std::nullopt);
    std::optional<Object> classReference;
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
      if (!uid) return fail("a reference is not a UID");
      if (*uid == 0) continue;
      std::optional<Object> field = at(*uid);
      if (!field) return false;
      if (field->kind != Kind::ASCIIText && field->kind != Kind::UTF16Text) {
        return fail("a record's " + form_.fields[f] + " is not text");
      }
      std::optional<std::string_view> fieldText = text(*field);
      if (!fieldText) return false;
      fields[f] = *fieldText;
    }
    return true;
  }

  bool readTrailer() {
    std::string reason;
    const std::optional<OVBinaryPlistTrailer> trailer = ovu_binaryPlistTrailer(bytes_, &reason);
    if (!trailer) return fail(reason);
    offsetWidth_ = trailer->offsetWidth;
    referenceWidth_ = trailer->referenceWidth;
    count_ = trailer->count;
    top_ = trailer->top;
    tableAt_ = trailer->offsetTableAt;
    // Every object counts as a value, used or not, as the bounds walk counts them.
    if (count_ > bounds_.objects) return refusedForBound(ovu_tooManyValuesBound(bounds_));
    return true;
  }

  uint64_t bigEndian(uint64_t at, uint64_t width) const {
    uint64_t value = 0;
    for (uint64_t i = 0; i < width; ++i) {
      value = (value << 8) | static_cast<uint8_t>(bytes_[at + i]);
    }
    return value;
  }

  // Whether `size` bytes from `at` lie among the objects, before the offset table.
  bool fits(uint64_t at, uint64_t size) const { return at <= tableAt_ && size <= tableAt_ - at; }

  // Object `index` of the offset table, read from its marker and checked to lie within the
  // objects whole.
  std::optional<Object> object(uint64_t index) {
    if (index >= count_) {
      fail("a reference to object " + std::to_string(index) + " of " + std::to_string(count_));
      return std::nullopt;
    }
    const uint64_t offset = bigEndian(tableAt_ + index * offsetWidth_, offsetWidth_);
    if (offset < OVBinaryPlistTrailer::kHeaderSize || offset >= tableAt_) {
      fail("object " + std::to_string(index) + " lies outside the objects");
      return std::nullopt;
    }
    const auto marker = static_cast<uint8_t>(bytes_[offset]);
    const uint8_t kind = marker >> 4;
    const uint8_t low = marker & 0x0f;
    Object found;
    found.at = offset + 1;
    uint64_t unit = 0;
    switch (kind) {
      case 0x1:  // integer of 1, 2, 4 or 8 bytes
        if (low > 3) return found;
        found.kind = Kind::Integer;
        found.length = uint64_t{1} << low;
        break;
      case 0x8:  // UID of 1 to 8 bytes
        if (low > 7) return found;
        found.kind = Kind::UID;
        found.length = low + 1;
        break;
      case 0x5:
        found.kind = Kind::ASCIIText;
        unit = 1;
        break;
      case 0x6:
        found.kind = Kind::UTF16Text;
        unit = 2;
        break;
      case 0xa:  // array, and set, which libplist also reads as an array
      case 0xc:
        found.kind = Kind::Array;
        unit = referenceWidth_;
        break;
      case 0xd:
        found.kind = Kind::Dictionary;
        unit = 2 * referenceWidth_;
        break;
      default:
        return found;
    }
    if (unit != 0) {
      found.length = low;
      if (low == 0x0f) {
        const uint64_t lengthMarker =
            fits(found.at, 1) ? static_cast<uint8_t>(bytes_[found.at]) : 0;
        if ((lengthMarker & 0xf0) != 0x10 || (lengthMarker & 0x0f) > 3) {
          fail("object " + std::to_string(index) + " has a length that is not a small integer");
          return std::nullopt;
        }
        const uint64_t width = uint64_t{1} << (lengthMarker & 0x0f);
        if (!fits(found.at + 1, width)) return runsPast(index);
        found.length = bigEndian(found.at + 1, width);
        found.at += 1 + width;
      }
      if (found.at > tableAt_ || found.length > (tableAt_ - found.at) / unit) {
        return runsPast(index);
      }
    } else if (!fits(found.at, found.length)) {
      return runsPast(index);
    }
    return found;
  }

  std::nullopt_t runsPast(uint64_t index) {
    fail("object " + std::to_string(index) + " runs past the objects");
    return std::nullopt;
  }

  // Item `i` of an array, or the key (`i`) or value (length + `i`) of a dictionary.
  std::optional<Object> slot(const Object& container, uint64_t i) {
    if (!extent_.value()) {
      refusedForBound(extent_.passed());
      return std::nullopt;
    }
    return object(bigEndian(container.at + i * referenceWidth_, referenceWidth_));
  }
  std::optional<Object> item(const Object& array, uint64_t i) { return slot(array, i); }
  std::optional<Object> entryValue(const Object& dictionary, uint64_t e) {
    return slot(dictionary, dictionary.length + e);
  }
  std::optional<std::string_view> entryName(const Object& dictionary, uint64_t e) {
    std::optional<Object> key = slot(dictionary, e);
    if (!key) return std::nullopt;
    if (key->kind != Kind::ASCIIText && key->kind != Kind::UTF16Text) {
      fail("a dictionary has a key that is not text");
      return std::nullopt;
    }
    return text(*key);
  }

  // The value of the first entry named `name`; nothing when there is none, or on a failure
  // (failed_ then says so).
  std::optional<Object> entry(const Object& dictionary, std::string_view name) {
    for (uint64_t e = 0; e < dictionary.length; ++e) {
      std::optional<std::string_view> key = entryName(dictionary, e);
      if (!key) return std::nullopt;
      if (*key == name) return entryValue(dictionary, e);
    }
    return std::nullopt;
  }

  std::optional<uint64_t> integer(const Object& number) const {
    if (number.kind != Kind::Integer) return std::nullopt;
    return bigEndian(number.at, number.length);
  }

  bool isText(const Object& candidate, std::string_view expected) {
    if (candidate.kind != Kind::ASCIIText && candidate.kind != Kind::UTF16Text) return false;
    std::optional<std::string_view> value = text(candidate);
    return value && *value == expected;
  }

  // A UTF-8 text of the client's texts (ovu_isPropertyListText); UTF-16 ones are converted
  // once, and kept for as long as the reader. Each use counts against the bounds all the same,
  // since whoever is handed it may copy it.
  std::optional<std::string_view> text(const Object& node) {
    if (!extent_.text(node.kind == Kind::UTF16Text ? 2 * node.length : node.length)) {
      refusedForBound(extent_.passed());
      return std::nullopt;
    }
    std::string_view value;
    if (node.kind == Kind::ASCIIText) {
      value = bytes_.substr(node.at, node.length);
    } else if (auto known = convertedAt_.find(node.at); known != convertedAt_.end()) {
      return known->second;
    } else {
      std::string& converted = converted_.emplace_back();
      for (uint64_t i = 0; i < node.length; ++i) {
        uint32_t point = static_cast<uint32_t>(bigEndian(node.at + 2 * i, 2));
        if (point >= 0xd800 && point < 0xdc00 && i + 1 < node.length) {
          const uint32_t low = static_cast<uint32_t>(bigEndian(node.at + 2 * (i + 1), 2));
          if (low >= 0xdc00 && low < 0xe000) {
            point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
            ++i;
          }
        }
        // A surrogate left alone is not text; it makes the text fail the check below.
        appendUTF8(converted, point);
      }
      value = converted;
    }
    if (!ovu_isPropertyListText(value)) {
      fail("a text is not UTF-8");
      return std::nullopt;
    }
    if (node.kind == Kind::UTF16Text) convertedAt_.emplace(node.at, value);
    return value;
  }

  static void appendUTF8(std::string& out, uint32_t point) {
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

  // The object number a reference names: a UID, or the {"CF$UID": n} dictionary that stands for
  // one (ovu_keyedArchiveReference).
  std::optional<uint64_t> uidOf(const Object& reference) {
    if (reference.kind == Kind::UID) return bigEndian(reference.at, reference.length);
    if (reference.kind == Kind::Dictionary && reference.length == 1) {
      std::optional<Object> number = entry(reference, "CF$UID");
      if (number) return integer(*number);
    }
    return std::nullopt;
  }

  // Object `uid` of the archive's objects.
  std::optional<Object> at(uint64_t uid) {
    if (!extent_.value()) {
      refusedForBound(extent_.passed());
      return std::nullopt;
    }
    if (uid >= objects_.length) {
      fail("UID " + std::to_string(uid) + " lies past the " + std::to_string(objects_.length) +
           " objects");
      return std::nullopt;
    }
    return object(bigEndian(objects_.at + uid * referenceWidth_, referenceWidth_));
  }

  // The archive's object a reference names; "$null" is no object here.
  std::optional<Object> archivedObject(const Object& reference) {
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
  std::optional<std::string_view> classOf(const Object& instance) {
    if (instance.kind != Kind::Dictionary) {
      fail("an object is of a kind this reader does not hold");
      return std::nullopt;
    }
    std::optional<Object> reference = entry(instance, kOVArchiveClassKey);
    if (failed_) return std::nullopt;
    return className(reference);
  }

  // The name of the class `reference` (an object's "$class") names; each class is read once.
  std::optional<std::string_view> className(const std::optional<Object>& reference) {
    std::optional<uint64_t> uid = reference ? uidOf(*reference) : std::nullopt;
    if (failed_) return std::nullopt;
    if (!uid || *uid == 0 || *uid >= objects_.length) {
      fail("an object has no valid class reference");
      return std::nullopt;
    }
    auto known = classNames_.find(*uid);
    if (known != classNames_.end()) return known->second;
    std::optional<Object> description = at(*uid);
    if (!description) return std::nullopt;
    std::optional<Object> name;
    if (description->kind == Kind::Dictionary) name = entry(*description, "$classname");
    if (failed_) return std::nullopt;
    if (!name || (name->kind != Kind::ASCIIText && name->kind != Kind::UTF16Text)) {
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
      ovu_setError(&error_, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
                   "The keyed archive is damaged: " + why);
    }
    return false;
  }

  std::string_view bytes_;
  const OVPropertyListBounds& bounds_;
  const OVArchivedRecordsForm& form_;
  uint8_t offsetWidth_ = 0;
  uint8_t referenceWidth_ = 0;
  uint64_t count_ = 0;
  uint64_t top_ = 0;
  uint64_t tableAt_ = 0;
  Object objects_;
  OVKeyedArchiveReadExtent extent_;
  std::deque<std::string> converted_;
  std::unordered_map<uint64_t, std::string_view> convertedAt_;
  std::unordered_map<uint64_t, std::string_view> classNames_;
  bool failed_ = false;
  OVError error_;
};

}  // namespace

bool ovu_readBinaryArchivedRecords(std::string_view bytes, const OVPropertyListBounds& bounds,
                                   const OVArchivedRecordsForm& form,
                                   const OVArchivedRecordVisitor& visit, OVError* error) {
  if (bytes.size() > bounds.fileSize) {
    ovu_refuseKeyedArchiveForBound(
        error, "The property list is larger than " + std::to_string(bounds.fileSize) + " bytes");
    return false;
  }
  BinaryRecordsReader reader(bytes, bounds, form);
  if (reader.read(visit)) return true;
  if (error) *error = reader.error();
  return false;
}
