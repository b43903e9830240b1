#include "foundation/storage/OVArchivedRecords.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/storage/OVBinaryPlistTrailer.h"
#include "foundation/storage/OVKeyedArchiveTree.h"
#include "foundation/storage/OVPlistNode.h"
#include "foundation/storage/OVPlistTextCheck.h"

namespace {

constexpr const char* kClassKey = "$class";
constexpr const char* kDictionaryKeysKey = "NS.keys";
constexpr const char* kDictionaryObjectsKey = "NS.objects";
const OVArchivedClass kDictionaryClass{"NSMutableDictionary",
                                       {"NSMutableDictionary", "NSDictionary", "NSObject"}};

// The fewest of 1, 2, 4 or 8 bytes that hold `value`.
uint8_t widthFor(uint64_t value) {
  if (value <= 0xff) return 1;
  if (value <= 0xffff) return 2;
  if (value <= 0xffffffffu) return 4;
  return 8;
}

// The fewest bytes, three included, that hold `value`: the width of references and offsets.
uint8_t tableWidthFor(uint64_t value) {
  if (value <= 0xffffff) return value <= 0xffff ? widthFor(value) : 3;
  return widthFor(value);
}

uint8_t log2OfWidth(uint8_t width) { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }

void putBigEndian(std::string& out, uint64_t value, uint8_t width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// The objects of a binary property list, written in the order of their indexes, each
// referring to others by index.
class BinaryOut {
 public:
  explicit BinaryOut(uint64_t objects) : referenceWidth_(tableWidthFor(objects)) {
    out_ = "bplist00";
    offsets_.reserve(objects);
  }

  void reserve(size_t bytes) { out_.reserve(bytes); }

  void string(std::string_view text) {
    begin();
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      header(0x5, text.size());
      out_ += text;
      textBytes_.back() = text.size();
      return;
    }
    // Other texts are UTF-16 in the format; the text was checked to be UTF-8.
    std::u16string units;
    for (size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
      uint32_t point = length == 1 ? lead : lead & (length == 2 ? 0x1f : length == 3 ? 0x0f : 0x07);
      for (size_t k = 1; k < length; ++k) {
        point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
      }
      i += length;
      if (point >= 0x10000) {
        point -= 0x10000;
        units.push_back(static_cast<char16_t>(0xd800 | (point >> 10)));
        units.push_back(static_cast<char16_t>(0xdc00 | (point & 0x3ff)));
      } else {
        units.push_back(static_cast<char16_t>(point));
      }
    }
    header(0x6, units.size());
    for (char16_t unit : units) putBigEndian(out_, unit, 2);
    textBytes_.back() = 2 * units.size();
  }

  // The bytes of text object `index` as the property-list bounds count them; none for others.
  uint64_t textBytes(uint64_t index) const { return textBytes_[index]; }

  void integer(uint64_t value) {
    begin();
    const uint8_t width = widthFor(value);
    out_.push_back(static_cast<char>(0x10 | log2OfWidth(width)));
    putBigEndian(out_, value, width);
  }

  void uid(uint64_t value) {
    begin();
    const uint8_t width = widthFor(value);
    out_.push_back(static_cast<char>(0x80 | (width - 1)));
    putBigEndian(out_, value, width);
  }

  // An array of `count` references, to be given by reference().
  void array(uint64_t count) {
    begin();
    header(0xa, count);
  }
  // A dictionary of `count` entries: `count` key references, then `count` value references.
  void dictionary(uint64_t count) {
    begin();
    header(0xd, count);
  }
  // An archive holds some twenty references per record, so the common widths are written
  // without a loop over their bytes.
  void reference(uint64_t index) {
    switch (referenceWidth_) {
      case 1:
        out_.push_back(static_cast<char>(index));
        return;
      case 2: {
        const char bytes[2] = {static_cast<char>(index >> 8), static_cast<char>(index)};
        out_.append(bytes, 2);
        return;
      }
      case 3: {
        const char bytes[3] = {static_cast<char>(index >> 16), static_cast<char>(index >> 8),
                               static_cast<char>(index)};
        out_.append(bytes, 3);
        return;
      }
      default:
        putBigEndian(out_, index, referenceWidth_);
    }
  }

  std::string finish(uint64_t top) {
    const uint64_t tableAt = out_.size();
    const uint8_t offsetWidth = tableWidthFor(tableAt);
    for (uint64_t offset : offsets_) putBigEndian(out_, offset, offsetWidth);
    out_.append(6, '\0');
    out_.push_back(static_cast<char>(offsetWidth));
    out_.push_back(static_cast<char>(referenceWidth_));
    putBigEndian(out_, offsets_.size(), 8);
    putBigEndian(out_, top, 8);
    putBigEndian(out_, tableAt, 8);
    return std::move(out_);
  }

 private:
  void begin() {
    offsets_.push_back(out_.size());
    textBytes_.push_back(0);
  }

  void header(uint8_t kind, uint64_t length) {
    if (length < 15) {
      out_.push_back(static_cast<char>((kind << 4) | length));
      return;
    }
    out_.push_back(static_cast<char>((kind << 4) | 0x0f));
    const uint8_t width = widthFor(length);
    out_.push_back(static_cast<char>(0x10 | log2OfWidth(width)));
    putBigEndian(out_, length, width);
  }

  const uint8_t referenceWidth_;
  std::string out_;
  std::vector<uint64_t> offsets_;
  std::vector<uint64_t> textBytes_;
};

// The archive's objects ("$objects"), numbered as ovu_keyedArchiveData numbers the same graph:
// "$null", the dictionary, its keys, then each record followed by those of its texts not met
// before (the record class after the first record's texts), and the dictionary's class last.
struct ArchivePlan {
  enum class Kind : uint8_t { Null, Dictionary, Text, Record, RecordClass, DictionaryClass };
  struct Object {
    Kind kind;
    uint32_t record;
    std::string_view text;
  };
  std::vector<Object> objects;
  std::vector<uint32_t> keyUIDs;
  std::vector<uint32_t> recordUIDs;
  // Per record, the UID of each field's text.
  std::vector<uint32_t> fieldUIDs;
  uint32_t recordClassUID = 0;
  uint32_t dictionaryClassUID = 0;

  // The UID of a text of the records, or kNoText.
  static constexpr uint32_t kNoText = UINT32_MAX;
  uint32_t textUID(std::string_view text) const { return textSlots[slotOf(text)]; }

  // The texts' UIDs, in an open table of at least twice as many slots as there are cells, so
  // that it never fills: a save numbers every text of the registry, and a node allocated per
  // text cost more than the rest of the plan.
  std::vector<uint32_t> textSlots;

  // The slot that holds `text`, or the free one where it would go.
  size_t slotOf(std::string_view text) const {
    const size_t mask = textSlots.size() - 1;
    size_t slot = std::hash<std::string_view>()(text) & mask;
    while (textSlots[slot] != kNoText && objects[textSlots[slot]].text != text) {
      slot = (slot + 1) & mask;
    }
    return slot;
  }
};

ArchivePlan planArchive(size_t fieldCount, const OVArchivedRecordCells& cells) {
  const size_t width = 1 + fieldCount;
  const size_t records = cells.size() / width;
  ArchivePlan plan;
  plan.objects.reserve(3 + records * width);
  plan.objects.push_back({ArchivePlan::Kind::Null, 0, {}});
  plan.objects.push_back({ArchivePlan::Kind::Dictionary, 0, {}});
  size_t slots = 16;
  while (slots < 2 * cells.size()) slots <<= 1;
  plan.textSlots.assign(slots, ArchivePlan::kNoText);
  auto textUID = [&](std::string_view text) {
    uint32_t& uid = plan.textSlots[plan.slotOf(text)];
    if (uid == ArchivePlan::kNoText) {
      uid = static_cast<uint32_t>(plan.objects.size());
      plan.objects.push_back({ArchivePlan::Kind::Text, 0, text});
    }
    return uid;
  };
  plan.keyUIDs.reserve(records);
  for (size_t r = 0; r < records; ++r) plan.keyUIDs.push_back(textUID(cells[r * width]));
  plan.recordUIDs.reserve(records);
  plan.fieldUIDs.reserve(records * fieldCount);
  for (size_t r = 0; r < records; ++r) {
    plan.recordUIDs.push_back(static_cast<uint32_t>(plan.objects.size()));
    plan.objects.push_back({ArchivePlan::Kind::Record, static_cast<uint32_t>(r), {}});
    for (size_t f = 0; f < fieldCount; ++f) {
      plan.fieldUIDs.push_back(textUID(cells[r * width + 1 + f]));
    }
    if (r == 0) {
      plan.recordClassUID = static_cast<uint32_t>(plan.objects.size());
      plan.objects.push_back({ArchivePlan::Kind::RecordClass, 0, {}});
    }
  }
  plan.dictionaryClassUID = static_cast<uint32_t>(plan.objects.size());
  plan.objects.push_back({ArchivePlan::Kind::DictionaryClass, 0, {}});
  return plan;
}

// The objects of the binary property list, numbered as libplist's writer numbers those of the
// same tree: walking it from the top, each container before its members, a dictionary's keys and
// values in turn; a text (keys and strings apart), an integer or a UID equal to one met before is
// that object again. Containers are never shared.
class BinaryPlan {
 public:
  enum class Kind : uint8_t { String, Integer, UID, Array, Dictionary };
  struct Object {
    Kind kind;
    // The text of a string; the value of an integer or a UID; for a container, its first
    // member's slot in members() (a dictionary's keys, then its values) and its count.
    std::string_view text;
    uint64_t value = 0;
    uint32_t count = 0;
  };

  // `archive` names the texts of the records, which are archive objects of their own.
  explicit BinaryPlan(const ArchivePlan& archive)
      : archive_(archive),
        uidIndex_(archive.objects.size(), kNone),
        textIndex_(archive.objects.size(), kNone) {}

  const std::vector<Object>& objects() const { return objects_; }
  const std::vector<uint64_t>& members() const { return members_; }

  void reserve(size_t objects) {
    objects_.reserve(objects);
    members_.reserve(objects * 2);
  }

  uint64_t key(std::string_view text) { return shared(keys_, text); }

  // The text of the archive object `uid`. The archive holds each text once, so only a string of
  // the frame or of a class (fixedString) can have come before it.
  uint64_t archiveText(uint32_t uid) {
    uint64_t& index = textIndex_[uid];
    if (index == kNone) index = newString(archive_.objects[uid].text);
    return index;
  }

  // A string of the frame or of a class description, which a text of the records may equal.
  uint64_t fixedString(std::string_view text) {
    auto [found, added] = fixedStrings_.try_emplace(text, kNone);
    if (!added) return found->second;
    const uint32_t same = archive_.textUID(found->first);
    if (same == ArchivePlan::kNoText) return found->second = newString(found->first);
    return found->second = archiveText(same);
  }

  uint64_t integer(uint64_t value) {
    auto [found, added] = integers_.try_emplace(value, objects_.size());
    if (added) objects_.push_back({Kind::Integer, {}, value});
    return found->second;
  }

  uint64_t uid(uint64_t value) {
    uint64_t& index = uidIndex_[value];
    if (index == kNone) {
      index = objects_.size();
      objects_.push_back({Kind::UID, {}, value});
    }
    return index;
  }

  // A container of `count` members (entries of a dictionary), whose slots the caller fills
  // with setMember() while it walks them, in order.
  uint64_t array(uint32_t count) { return container(Kind::Array, count, count); }
  uint64_t dictionary(uint32_t count) { return container(Kind::Dictionary, count, 2 * count); }
  void setMember(uint64_t container, size_t slot, uint64_t index) {
    members_[objects_[container].value + slot] = index;
  }
  // The slot of a dictionary's `entry`th value.
  uint64_t valueSlot(uint64_t dictionary, size_t entry) const {
    return objects_[dictionary].count + entry;
  }

 private:
  static constexpr uint64_t kNone = ~uint64_t{0};

  uint64_t shared(std::unordered_map<std::string_view, uint64_t>& known, std::string_view text) {
    auto [found, added] = known.try_emplace(text, objects_.size());
    if (added) objects_.push_back({Kind::String, text});
    return found->second;
  }

  uint64_t newString(std::string_view text) {
    objects_.push_back({Kind::String, text});
    return objects_.size() - 1;
  }

  uint64_t container(Kind kind, uint32_t count, size_t slots) {
    objects_.push_back({kind, {}, members_.size(), count});
    members_.resize(members_.size() + slots);
    return objects_.size() - 1;
  }

  const ArchivePlan& archive_;
  std::vector<Object> objects_;
  std::vector<uint64_t> members_;
  std::unordered_map<std::string_view, uint64_t> keys_;
  std::unordered_map<std::string_view, uint64_t> fixedStrings_;
  std::unordered_map<uint64_t, uint64_t> integers_;
  std::vector<uint64_t> uidIndex_;
  std::vector<uint64_t> textIndex_;
};

// Walks the tree of the archive of `plan` as libplist holds it, numbering its objects in `out`.
class ArchiveTreeWalk {
 public:
  ArchiveTreeWalk(const OVArchivedRecordsForm& form, const ArchivePlan& plan, BinaryPlan& out)
      : form_(form), plan_(plan), out_(out) {}

  // The top of the archive: its frame, then "$objects" in their order.
  void walk() {
    const uint64_t top = out_.dictionary(4);
    entry(top, 0, "$archiver", [&] { return out_.fixedString(kOVKeyedArchiverName); });
    entry(top, 1, "$version", [&] { return out_.integer(kOVKeyedArchiveVersion); });
    entry(top, 2, "$top", [&] {
      const uint64_t roots = out_.dictionary(1);
      entry(roots, 0, "root", [&] { return out_.uid(1); });
      return roots;
    });
    entry(top, 3, "$objects", [&] {
      const uint64_t objects = out_.array(static_cast<uint32_t>(plan_.objects.size()));
      for (size_t uid = 0; uid < plan_.objects.size(); ++uid) {
        out_.setMember(objects, uid, object(static_cast<uint32_t>(uid)));
      }
      return objects;
    });
  }

 private:
  // The `at`th entry of `dictionary`: its key, then the value `value` walks to.
  template <class Value>
  void entry(uint64_t dictionary, size_t at, std::string_view key, const Value& value) {
    out_.setMember(dictionary, at, out_.key(key));
    out_.setMember(dictionary, out_.valueSlot(dictionary, at), value());
  }

  uint64_t object(uint32_t uid) {
    const ArchivePlan::Object& object = plan_.objects[uid];
    switch (object.kind) {
      case ArchivePlan::Kind::Null:
        return out_.fixedString(kOVKeyedArchiveNullObject);
      case ArchivePlan::Kind::Text:
        return out_.archiveText(uid);
      case ArchivePlan::Kind::Dictionary:
        return recordsDictionary();
      case ArchivePlan::Kind::Record:
        return record(object.record);
      case ArchivePlan::Kind::RecordClass:
        return classDescription(form_.recordClass);
      case ArchivePlan::Kind::DictionaryClass:
        return classDescription(kDictionaryClass);
    }
    return 0;
  }

  uint64_t recordsDictionary() {
    const uint64_t dictionary = out_.dictionary(3);
    entry(dictionary, 0, kDictionaryKeysKey, [&] { return uidArray(plan_.keyUIDs); });
    entry(dictionary, 1, kDictionaryObjectsKey, [&] { return uidArray(plan_.recordUIDs); });
    entry(dictionary, 2, kClassKey, [&] { return out_.uid(plan_.dictionaryClassUID); });
    return dictionary;
  }

  // Every record has the same keys: the fields' names, then "$class".
  uint64_t record(uint32_t index) {
    const size_t fieldCount = form_.fields.size();
    const uint64_t record = out_.dictionary(static_cast<uint32_t>(fieldCount + 1));
    const bool first = recordKeys_.empty();
    for (size_t f = 0; f <= fieldCount; ++f) {
      if (first)
        recordKeys_.push_back(out_.key(f < fieldCount ? std::string_view(form_.fields[f])
                                                      : std::string_view(kClassKey)));
      out_.setMember(record, f, recordKeys_[f]);
      const uint32_t uid =
          f < fieldCount ? plan_.fieldUIDs[index * fieldCount + f] : plan_.recordClassUID;
      out_.setMember(record, out_.valueSlot(record, f), out_.uid(uid));
    }
    return record;
  }

  uint64_t classDescription(const OVArchivedClass& objectClass) {
    const uint64_t description = out_.dictionary(2);
    entry(description, 0, "$classname", [&] { return out_.fixedString(objectClass.name); });
    entry(description, 1, "$classes", [&] {
      const uint64_t names = out_.array(static_cast<uint32_t>(objectClass.hierarchy.size()));
      for (size_t i = 0; i < objectClass.hierarchy.size(); ++i) {
        out_.setMember(names, i, out_.fixedString(objectClass.hierarchy[i]));
      }
      return names;
    });
    return description;
  }

  uint64_t uidArray(const std::vector<uint32_t>& uids) {
    const uint64_t array = out_.array(static_cast<uint32_t>(uids.size()));
    for (size_t i = 0; i < uids.size(); ++i) out_.setMember(array, i, out_.uid(uids[i]));
    return array;
  }

  const OVArchivedRecordsForm& form_;
  const ArchivePlan& plan_;
  BinaryPlan& out_;
  std::vector<uint64_t> recordKeys_;
};

// The bytes of the objects `plan` numbered, in their order, with the first as the top. With
// `extent`, also what they stand for as the property-list bounds count it: no container is
// shared, so the values are the top and one per member, and the bytes those of the texts at
// every use; the table of objects bounds the values too, used or not. The readers of an archive
// count more (OVKeyedArchiveReadExtent), and an archive within bounds of this extent must be
// read within them: they count what they hand out through its UIDs, where the bounds walk sees
// a leaf, so each further use of an archive object counts it again, one value and a text's
// bytes; and they look up the entries of the top and of the records' dictionary by name, which
// may read every key again for each name. A container's members count once: the archive names
// each record once, and readers read a class once.
std::string binaryPropertyList(const BinaryPlan& plan, size_t textBytes,
                               OVPropertyListExtent* extent) {
  BinaryOut out(plan.objects().size());
  out.reserve(textBytes + plan.objects().size() * 8 + 1024);
  const std::vector<uint64_t>& members = plan.members();
  for (const BinaryPlan::Object& object : plan.objects()) {
    switch (object.kind) {
      case BinaryPlan::Kind::String:
        out.string(object.text);
        break;
      case BinaryPlan::Kind::Integer:
        out.integer(object.value);
        break;
      case BinaryPlan::Kind::UID:
        out.uid(object.value);
        break;
      case BinaryPlan::Kind::Array:
        out.array(object.count);
        for (uint32_t i = 0; i < object.count; ++i) out.reference(members[object.value + i]);
        break;
      case BinaryPlan::Kind::Dictionary:
        out.dictionary(object.count);
        for (uint32_t i = 0; i < 2 * object.count; ++i) out.reference(members[object.value + i]);
        break;
    }
  }
  if (extent) {
    uint64_t values = 1 + members.size();
    extent->expandedBytes = out.textBytes(0);
    for (uint64_t member : members) extent->expandedBytes += out.textBytes(member);
    // "$objects", found in the top dictionary, holds the object each UID names.
    const BinaryPlan::Object& top = plan.objects()[0];
    const BinaryPlan::Object* archived = nullptr;
    for (uint32_t i = 0; top.kind == BinaryPlan::Kind::Dictionary && i < top.count; ++i) {
      const BinaryPlan::Object& key = plan.objects()[members[top.value + i]];
      if (key.kind == BinaryPlan::Kind::String && key.text == "$objects") {
        archived = &plan.objects()[members[top.value + top.count + i]];
      }
    }
    auto lookedUpByName = [&](uint64_t index) {
      const BinaryPlan::Object& dictionary = plan.objects()[index];
      if (dictionary.kind != BinaryPlan::Kind::Dictionary || dictionary.count < 2) return;
      values += uint64_t{dictionary.count} * (dictionary.count - 1);
      for (uint32_t i = 0; i < dictionary.count; ++i) {
        extent->expandedBytes +=
            (dictionary.count - 1) * out.textBytes(members[dictionary.value + i]);
      }
    };
    lookedUpByName(0);
    if (archived && archived->kind == BinaryPlan::Kind::Array) {
      if (archived->count > 1) lookedUpByName(members[archived->value + 1]);
      std::vector<uint64_t> uses(archived->count);
      for (uint64_t member : members) {
        const BinaryPlan::Object& object = plan.objects()[member];
        if (object.kind == BinaryPlan::Kind::UID && object.value < uses.size()) {
          ++uses[object.value];
        }
      }
      for (uint64_t uid = 0; uid < uses.size(); ++uid) {
        if (uses[uid] < 2) continue;
        values += uses[uid] - 1;
        extent->expandedBytes += (uses[uid] - 1) * out.textBytes(members[archived->value + uid]);
      }
    }
    extent->values = std::max<uint64_t>(values, plan.objects().size());
  }
  std::string bytes = out.finish(0);
  if (extent) extent->fileSize = bytes.size();
  return bytes;
}

// Whether every text of `form` and `cells` can be written, and the cells make whole records.
bool isWritable(const OVArchivedRecordsForm& form, const OVArchivedRecordCells& cells) {
  bool writable =
      cells.size() % (1 + form.fields.size()) == 0 && ovu_isPropertyListText(form.recordClass.name);
  for (const std::string& name : form.recordClass.hierarchy) {
    writable = writable && ovu_isPropertyListText(name);
  }
  for (const std::string& name : form.fields) {
    writable = writable && name != kClassKey && ovu_isPropertyListText(name);
  }
  for (std::string_view cell : cells) writable = writable && ovu_isPropertyListText(cell);
  return writable;
}

std::string_view textOf(plist_t node) {
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text ? std::string_view(text, length) : std::string_view();
}

bool refuse(OVError* error, const std::string& why) {
  ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
               "The keyed archive is damaged: " + why);
  return false;
}

// Reads the records of one archive's objects, counting every object a UID names and every
// text it hands out against `bounds` (OVKeyedArchiveReadExtent).
class RecordsReader {
 public:
  RecordsReader(plist_t objects, const OVPropertyListBounds& bounds,
                const OVArchivedRecordsForm& form)
      : objects_(ovu_plistArrayItems(objects)), extent_(bounds), form_(form) {}

  bool read(plist_t rootReference, const OVArchivedRecordVisitor& visit) {
    const plist_t root = object(rootReference);
    if (root == nullptr) return false;
    if (plist_get_node_type(root) != PLIST_DICT) return fail("the root is not a dictionary");
    std::optional<std::string_view> rootClass = classOf(root);
    if (!rootClass) return false;
    if (*rootClass != "NSDictionary" && *rootClass != "NSMutableDictionary") {
      return fail("the root is not a dictionary");
    }
    plist_t keys = plist_dict_get_item(root, kDictionaryKeysKey);
    plist_t values = plist_dict_get_item(root, kDictionaryObjectsKey);
    if (keys == nullptr || values == nullptr || plist_get_node_type(keys) != PLIST_ARRAY ||
        plist_get_node_type(values) != PLIST_ARRAY ||
        plist_array_get_size(keys) != plist_array_get_size(values)) {
      return fail("the dictionary lacks matching keys and objects");
    }
    const std::vector<plist_t> keyItems = ovu_plistArrayItems(keys);
    const std::vector<plist_t> valueItems = ovu_plistArrayItems(values);
    std::vector<std::string_view> fields(form_.fields.size());
    for (size_t i = 0; i < keyItems.size(); ++i) {
      const plist_t key = object(keyItems[i]);
      if (key == nullptr) return false;
      if (plist_get_node_type(key) != PLIST_STRING) {
        return fail("the dictionary has a key that is not a string");
      }
      std::optional<std::string_view> keyText = text(key);
      if (!keyText) return false;
      const plist_t record = object(valueItems[i]);
      if (record == nullptr) return false;
      std::optional<std::string_view> recordClass = classOf(record);
      if (!recordClass) return false;
      if (*recordClass != form_.recordClass.name) {
        return fail("a record is not an object of the class " + form_.recordClass.name);
      }
      for (size_t f = 0; f < form_.fields.size(); ++f) {
        fields[f] = {};
        const plist_t reference = plist_dict_get_item(record, form_.fields[f].c_str());
        if (reference == nullptr) continue;
        std::optional<uint64_t> uid = ovu_keyedArchiveReference(reference);
        if (!uid) return fail("a reference is not a UID");
        if (*uid == 0) continue;
        const plist_t field = at(*uid);
        if (field == nullptr) return false;
        if (plist_get_node_type(field) != PLIST_STRING) {
          return fail("a record's " + form_.fields[f] + " is not text");
        }
        std::optional<std::string_view> fieldText = text(field);
        if (!fieldText) return false;
        fields[f] = *fieldText;
      }
      visit(*keyText, fields);
    }
    return true;
  }

  const std::string& failure() const { return failure_; }
  // The bound the archive passes, when that is why it was refused.
  const std::string& passedBound() const { return extent_.passed(); }

 private:
  bool fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  plist_t at(uint64_t uid) {
    if (!extent_.value()) return nullptr;
    if (uid >= objects_.size()) {
      fail("UID " + std::to_string(uid) + " lies past the " + std::to_string(objects_.size()) +
           " objects");
      return nullptr;
    }
    return objects_[uid];
  }

  // The object a reference names; "$null" is no object here.
  plist_t object(plist_t reference) {
    std::optional<uint64_t> uid = ovu_keyedArchiveReference(reference);
    if (!uid) {
      fail("a reference is not a UID");
      return nullptr;
    }
    if (*uid == 0) {
      fail("an object is missing");
      return nullptr;
    }
    return at(*uid);
  }

  std::optional<std::string_view> text(plist_t node) {
    std::string_view value = textOf(node);
    if (!extent_.text(value.size())) return std::nullopt;
    if (!ovu_isPropertyListText(value)) {
      fail("a text is not UTF-8");
      return std::nullopt;
    }
    return value;
  }

  // The name of the class an object names through "$class".
  std::optional<std::string_view> classOf(plist_t node) {
    if (plist_get_node_type(node) != PLIST_DICT) {
      fail("an object is of a kind this reader does not hold");
      return std::nullopt;
    }
    std::optional<uint64_t> uid = ovu_keyedArchiveReference(plist_dict_get_item(node, kClassKey));
    if (!uid || *uid == 0 || *uid >= objects_.size()) {
      fail("an object has no valid class reference");
      return std::nullopt;
    }
    plist_t description = at(*uid);
    if (description == nullptr) return std::nullopt;
    plist_t name = plist_get_node_type(description) == PLIST_DICT
                       ? plist_dict_get_item(description, "$classname")
                       : nullptr;
    if (name == nullptr || plist_get_node_type(name) != PLIST_STRING) {
      fail("object " + std::to_string(*uid) + " is not a class description");
      return std::nullopt;
    }
    return text(name);
  }

  std::vector<plist_t> objects_;
  OVKeyedArchiveReadExtent extent_;
  const OVArchivedRecordsForm& form_;
  std::string failure_;
};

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
      if (!classReference && *name == kClassKey) {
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
    std::optional<Object> reference = entry(instance, kClassKey);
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

std::optional<std::string> ovu_archivedRecordsData(const OVArchivedRecordsForm& form,
                                                   const OVArchivedRecordCells& cells,
                                                   OVError* error, OVPropertyListExtent* extent) {
  if (!isWritable(form, cells)) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
                 "The objects cannot be archived: a text is not UTF-8 or holds NUL");
    return std::nullopt;
  }
  const ArchivePlan archive = planArchive(form.fields.size(), cells);
  BinaryPlan binary(archive);
  binary.reserve(2 * archive.objects.size() + 32);
  ArchiveTreeWalk(form, archive, binary).walk();
  size_t textBytes = 0;
  for (std::string_view cell : cells) textBytes += cell.size();
  return binaryPropertyList(binary, textBytes, extent);
}

bool ovu_readArchivedRecords(std::string_view bytes, const OVPropertyListBounds& bounds,
                             const OVArchivedRecordsForm& form,
                             const OVArchivedRecordVisitor& visit, OVError* error) {
  if (bytes.substr(0, 8) == "bplist00") {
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
  std::optional<OVKeyedArchiveTree> tree = ovu_readKeyedArchiveTree(bytes, bounds, error);
  if (!tree) return false;
  RecordsReader reader(tree->objects, bounds, form);
  if (reader.read(tree->rootReference, visit)) return true;
  if (!reader.passedBound().empty()) {
    ovu_refuseKeyedArchiveForBound(error, reader.passedBound());
    return false;
  }
  return refuse(error, reader.failure());
}
