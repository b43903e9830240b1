#include "foundation/storage/OVArchivedRecordsWriter.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/storage/OVArchivedRecordsNames.h"
#include "foundation/storage/OVBinaryPlistTrailer.h"
#include "foundation/storage/OVKeyedArchiveTree.h"
#include "foundation/storage/OVPlistTextCheck.h"

// The writer of the records' archive: it plans the objects as libplist's writer numbers them and
// writes the binary property list itself.

namespace {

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
  }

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
  void begin() { offsets_.push_back(out_.size()); }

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
};

// The archive's objects ("$objects"), numbered as ovu_keyedArchiveData numbers the same graph:
// "$null", the dictionary, its keys, then each record followed by those of its texts not met
// before (the record class after the first record's texts), and the dictionary's class last.
struct ArchivePlan {
  enum class Kind : uint8_t { Null, Dictionary, Text, Record, RecordClass, DictionaryClass };
  struct Object {
    // A text's cell, or a record's index.
    uint32_t at;
    Kind kind;
  };
  explicit ArchivePlan(const OVArchivedRecordCells& recordCells) : cells(recordCells) {}

  const OVArchivedRecordCells& cells;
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
  // The text of the archive object `uid`, a text of the records.
  std::string_view text(uint32_t uid) const { return cells[objects[uid].at]; }

  // The texts' UIDs, in an open table of at least half again as many slots as there are cells,
  // so that it never fills: a save numbers every text of the registry, and a node allocated per
  // text cost more than the rest of the plan.
  std::vector<uint32_t> textSlots;

  // The slot that holds `text`, or the free one where it would go.
  size_t slotOf(std::string_view text) const {
    const size_t mask = textSlots.size() - 1;
    size_t slot = std::hash<std::string_view>()(text) & mask;
    while (textSlots[slot] != kNoText && this->text(textSlots[slot]) != text) {
      slot = (slot + 1) & mask;
    }
    return slot;
  }
};

ArchivePlan planArchive(size_t fieldCount, const OVArchivedRecordCells& cells) {
  const size_t width = 1 + fieldCount;
  const size_t records = cells.size() / width;
  ArchivePlan plan(cells);
  plan.objects.reserve(3 + records * width);
  plan.objects.push_back({0, ArchivePlan::Kind::Null});
  plan.objects.push_back({0, ArchivePlan::Kind::Dictionary});
  size_t slots = 16;
  while (slots < cells.size() + cells.size() / 2) slots <<= 1;
  plan.textSlots.assign(slots, ArchivePlan::kNoText);
  auto textUID = [&](size_t cell) {
    uint32_t& uid = plan.textSlots[plan.slotOf(cells[cell])];
    if (uid == ArchivePlan::kNoText) {
      uid = static_cast<uint32_t>(plan.objects.size());
      plan.objects.push_back({static_cast<uint32_t>(cell), ArchivePlan::Kind::Text});
    }
    return uid;
  };
  plan.keyUIDs.reserve(records);
  for (size_t r = 0; r < records; ++r) plan.keyUIDs.push_back(textUID(r * width));
  plan.recordUIDs.reserve(records);
  plan.fieldUIDs.reserve(records * fieldCount);
  for (size_t r = 0; r < records; ++r) {
    plan.recordUIDs.push_back(static_cast<uint32_t>(plan.objects.size()));
    plan.objects.push_back({static_cast<uint32_t>(r), ArchivePlan::Kind::Record});
    for (size_t f = 0; f < fieldCount; ++f) plan.fieldUIDs.push_back(textUID(r * width + 1 + f));
    if (r == 0) {
      plan.recordClassUID = static_cast<uint32_t>(plan.objects.size());
      plan.objects.push_back({0, ArchivePlan::Kind::RecordClass});
    }
  }
  plan.dictionaryClassUID = static_cast<uint32_t>(plan.objects.size());
  plan.objects.push_back({0, ArchivePlan::Kind::DictionaryClass});
  return plan;
}

// The objects of the binary property list, numbered as libplist's writer numbers those of the
// same tree: walking it from the top, each container before its members, a dictionary's keys and
// values in turn; a text (keys and strings apart), an integer or a UID equal to one met before is
// that object again. Containers are never shared.
class BinaryPlan {
 public:
  enum class Kind : uint8_t { String, Integer, UID, Array, Dictionary };
  // Twelve bytes an object, as a registry's archive numbers some ten objects per record: a
  // string is a text of the archive (by its UID) or, with kOwnText set, one of the frame's
  // names; an integer is an entry of the integers' table; a UID its value; a container its first
  // member's slot in members() (a dictionary's keys, then its values) and its count.
  struct Object {
    uint32_t ref = 0;
    uint32_t count = 0;
    Kind kind;
  };
  static constexpr uint32_t kOwnText = uint32_t{1} << 31;

  // `archive` names the texts of the records, which are archive objects of their own.
  explicit BinaryPlan(const ArchivePlan& archive)
      : archive_(archive),
        uidIndex_(archive.objects.size(), kNone),
        textIndex_(archive.objects.size(), kNone) {}

  const std::vector<Object>& objects() const { return objects_; }
  const std::vector<uint32_t>& members() const { return members_; }

  std::string_view text(const Object& object) const {
    return (object.ref & kOwnText) != 0 ? names_[object.ref & ~kOwnText]
                                        : archive_.text(object.ref);
  }
  uint64_t integerValue(const Object& object) const { return integerValues_[object.ref]; }
  // The bytes of object `index`'s characters as the property-list bounds count them; none for
  // objects other than strings.
  uint64_t textBytes(uint32_t index) const {
    const Object& object = objects_[index];
    return object.kind == Kind::String ? ovu_archivedTextBytes(text(object)) : 0;
  }

  void reserve(size_t objects) {
    objects_.reserve(objects);
    members_.reserve(objects * 2);
  }

  uint32_t key(std::string_view text) {
    auto [found, added] = keys_.try_emplace(text, kNone);
    if (added) found->second = ownString(found->first);
    return found->second;
  }

  // The text of the archive object `uid`. The archive holds each text once, so only a string of
  // the frame or of a class (fixedString) can have come before it.
  uint32_t archiveText(uint32_t uid) {
    uint32_t& index = textIndex_[uid];
    if (index == kNone) index = add({uid, 0, Kind::String});
    return index;
  }

  // A string of the frame or of a class description, which a text of the records may equal.
  uint32_t fixedString(std::string_view text) {
    auto [found, added] = fixedStrings_.try_emplace(text, kNone);
    if (!added) return found->second;
    const uint32_t same = archive_.textUID(found->first);
    if (same == ArchivePlan::kNoText) return found->second = ownString(found->first);
    return found->second = archiveText(same);
  }

  uint32_t integer(uint64_t value) {
    auto [found, added] = integers_.try_emplace(value, kNone);
    if (added) {
      found->second = add({static_cast<uint32_t>(integerValues_.size()), 0, Kind::Integer});
      integerValues_.push_back(value);
    }
    return found->second;
  }

  uint32_t uid(uint32_t value) {
    uint32_t& index = uidIndex_[value];
    if (index == kNone) index = add({value, 0, Kind::UID});
    return index;
  }

  // A container of `count` members (entries of a dictionary), whose slots the caller fills
  // with setMember() while it walks them, in order.
  uint32_t array(uint32_t count) { return container(Kind::Array, count, count); }
  uint32_t dictionary(uint32_t count) { return container(Kind::Dictionary, count, 2 * count); }
  void setMember(uint32_t container, size_t slot, uint32_t index) {
    members_[objects_[container].ref + slot] = index;
  }
  // The slot of a dictionary's `entry`th value.
  uint32_t valueSlot(uint32_t dictionary, size_t entry) const {
    return objects_[dictionary].count + static_cast<uint32_t>(entry);
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  uint32_t add(const Object& object) {
    objects_.push_back(object);
    return static_cast<uint32_t>(objects_.size() - 1);
  }

  uint32_t ownString(std::string_view text) {
    names_.push_back(text);
    return add({static_cast<uint32_t>(names_.size() - 1) | kOwnText, 0, Kind::String});
  }

  uint32_t container(Kind kind, uint32_t count, size_t slots) {
    const auto first = static_cast<uint32_t>(members_.size());
    members_.resize(members_.size() + slots);
    return add({first, count, kind});
  }

  const ArchivePlan& archive_;
  std::vector<Object> objects_;
  std::vector<uint32_t> members_;
  // The frame's names that are no text of the records: keys, and strings of the frame and of
  // the classes.
  std::vector<std::string_view> names_;
  std::vector<uint64_t> integerValues_;
  std::unordered_map<std::string_view, uint32_t> keys_;
  std::unordered_map<std::string_view, uint32_t> fixedStrings_;
  std::unordered_map<uint64_t, uint32_t> integers_;
  std::vector<uint32_t> uidIndex_;
  std::vector<uint32_t> textIndex_;
};

// Walks the tree of the archive of `plan` as libplist holds it, numbering its objects in `out`.
class ArchiveTreeWalk {
 public:
  ArchiveTreeWalk(const OVArchivedRecordsForm& form, const ArchivePlan& plan, BinaryPlan& out)
      : form_(form), plan_(plan), out_(out) {}

  // The top of the archive: its frame, then "$objects" in their order.
  void walk() {
    const uint32_t top = out_.dictionary(4);
    entry(top, 0, "$archiver", [&] { return out_.fixedString(kOVKeyedArchiverName); });
    entry(top, 1, "$version", [&] { return out_.integer(kOVKeyedArchiveVersion); });
    entry(top, 2, "$top", [&] {
      const uint32_t roots = out_.dictionary(1);
      entry(roots, 0, "root", [&] { return out_.uid(1); });
      return roots;
    });
    entry(top, 3, "$objects", [&] {
      const uint32_t objects = out_.array(static_cast<uint32_t>(plan_.objects.size()));
      for (size_t uid = 0; uid < plan_.objects.size(); ++uid) {
        out_.setMember(objects, uid, object(static_cast<uint32_t>(uid)));
      }
      return objects;
    });
  }

 private:
  // The `at`th entry of `dictionary`: its key, then the value `value` walks to.
  template <class Value>
  void entry(uint32_t dictionary, size_t at, std::string_view key, const Value& value) {
    out_.setMember(dictionary, at, out_.key(key));
    out_.setMember(dictionary, out_.valueSlot(dictionary, at), value());
  }

  uint32_t object(uint32_t uid) {
    const ArchivePlan::Object& object = plan_.objects[uid];
    switch (object.kind) {
      case ArchivePlan::Kind::Null:
        return out_.fixedString(kOVKeyedArchiveNullObject);
      case ArchivePlan::Kind::Text:
        return out_.archiveText(uid);
      case ArchivePlan::Kind::Dictionary:
        return recordsDictionary();
      case ArchivePlan::Kind::Record:
        return record(object.at);
      case ArchivePlan::Kind::RecordClass:
        return classDescription(form_.recordClass);
      case ArchivePlan::Kind::DictionaryClass:
        return classDescription(kOVArchiveDictionaryClass);
    }
    return 0;
  }

  uint32_t recordsDictionary() {
    const uint32_t dictionary = out_.dictionary(3);
    entry(dictionary, 0, kOVArchiveDictionaryKeysKey, [&] { return uidArray(plan_.keyUIDs); });
    entry(dictionary, 1, kOVArchiveDictionaryObjectsKey,
          [&] { return uidArray(plan_.recordUIDs); });
    entry(dictionary, 2, kOVArchiveClassKey, [&] { return out_.uid(plan_.dictionaryClassUID); });
    return dictionary;
  }

  // Every record has the same keys: the fields' names, then "$class".
  uint32_t record(uint32_t index) {
    const size_t fieldCount = form_.fields.size();
    const uint32_t record = out_.dictionary(static_cast<uint32_t>(fieldCount + 1));
    const bool first = recordKeys_.empty();
    for (size_t f = 0; f <= fieldCount; ++f) {
      if (first)
        recordKeys_.push_back(out_.key(f < fieldCount ? std::string_view(form_.fields[f])
                                                      : std::string_view(kOVArchiveClassKey)));
      out_.setMember(record, f, recordKeys_[f]);
      const uint32_t uid =
          f < fieldCount ? plan_.fieldUIDs[index * fieldCount + f] : plan_.recordClassUID;
      out_.setMember(record, out_.valueSlot(record, f), out_.uid(uid));
    }
    return record;
  }

  uint32_t classDescription(const OVArchivedClass& objectClass) {
    const uint32_t description = out_.dictionary(2);
    entry(description, 0, "$classname", [&] { return out_.fixedString(objectClass.name); });
    entry(description, 1, "$classes", [&] {
      const uint32_t names = out_.array(static_cast<uint32_t>(objectClass.hierarchy.size()));
      for (size_t i = 0; i < objectClass.hierarchy.size(); ++i) {
        out_.setMember(names, i, out_.fixedString(objectClass.hierarchy[i]));
      }
      return names;
    });
    return description;
  }

  uint32_t uidArray(const std::vector<uint32_t>& uids) {
    const uint32_t array = out_.array(static_cast<uint32_t>(uids.size()));
    for (size_t i = 0; i < uids.size(); ++i) out_.setMember(array, i, out_.uid(uids[i]));
    return array;
  }

  const OVArchivedRecordsForm& form_;
  const ArchivePlan& plan_;
  BinaryPlan& out_;
  std::vector<uint32_t> recordKeys_;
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
  const std::vector<uint32_t>& members = plan.members();
  for (const BinaryPlan::Object& object : plan.objects()) {
    switch (object.kind) {
      case BinaryPlan::Kind::String:
        out.string(plan.text(object));
        break;
      case BinaryPlan::Kind::Integer:
        out.integer(plan.integerValue(object));
        break;
      case BinaryPlan::Kind::UID:
        out.uid(object.ref);
        break;
      case BinaryPlan::Kind::Array:
        out.array(object.count);
        for (uint32_t i = 0; i < object.count; ++i) out.reference(members[object.ref + i]);
        break;
      case BinaryPlan::Kind::Dictionary:
        out.dictionary(object.count);
        for (uint32_t i = 0; i < 2 * object.count; ++i) out.reference(members[object.ref + i]);
        break;
    }
  }
  if (extent) {
    uint64_t values = 1 + members.size();
    extent->expandedBytes = plan.textBytes(0);
    for (uint32_t member : members) extent->expandedBytes += plan.textBytes(member);
    // "$objects", found in the top dictionary, holds the object each UID names.
    const BinaryPlan::Object& top = plan.objects()[0];
    const BinaryPlan::Object* archived = nullptr;
    for (uint32_t i = 0; top.kind == BinaryPlan::Kind::Dictionary && i < top.count; ++i) {
      const BinaryPlan::Object& key = plan.objects()[members[top.ref + i]];
      if (key.kind == BinaryPlan::Kind::String && plan.text(key) == "$objects") {
        archived = &plan.objects()[members[top.ref + top.count + i]];
      }
    }
    auto lookedUpByName = [&](uint32_t index) {
      const BinaryPlan::Object& dictionary = plan.objects()[index];
      if (dictionary.kind != BinaryPlan::Kind::Dictionary || dictionary.count < 2) return;
      values += uint64_t{dictionary.count} * (dictionary.count - 1);
      for (uint32_t i = 0; i < dictionary.count; ++i) {
        extent->expandedBytes +=
            (dictionary.count - 1) * plan.textBytes(members[dictionary.ref + i]);
      }
    };
    lookedUpByName(0);
    if (archived && archived->kind == BinaryPlan::Kind::Array) {
      if (archived->count > 1) lookedUpByName(members[archived->ref + 1]);
      std::vector<uint32_t> uses(archived->count);
      for (uint32_t member : members) {
        const BinaryPlan::Object& object = plan.objects()[member];
        if (object.kind == BinaryPlan::Kind::UID && object.ref < uses.size()) {
          ++uses[object.ref];
        }
      }
      for (uint64_t uid = 0; uid < uses.size(); ++uid) {
        if (uses[uid] < 2) continue;
        values += uses[uid] - 1;
        extent->expandedBytes += (uses[uid] - 1) * plan.textBytes(members[archived->ref + uid]);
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
    writable = writable && name != kOVArchiveClassKey && ovu_isPropertyListText(name);
  }
  for (std::string_view cell : cells) writable = writable && ovu_isPropertyListText(cell);
  return writable;
}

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

namespace {

// The bytes of a marker with its length, as BinaryOut::header() writes it.
uint64_t headerSize(uint64_t length) { return length < 15 ? 1 : 2 + widthFor(length); }

// The bytes of the UIDs 1 to `last`, each written once.
uint64_t uidsSize(uint64_t last) {
  const uint64_t oneByte = std::min<uint64_t>(last, 0xff);
  const uint64_t twoBytes = std::min<uint64_t>(last, 0xffff) - oneByte;
  const uint64_t fourBytes = std::min<uint64_t>(last, 0xffffffffu) - oneByte - twoBytes;
  return last + oneByte + 2 * twoBytes + 4 * fourBytes +
         8 * (last - oneByte - twoBytes - fourBytes);
}

}  // namespace

namespace {

// The characters of `text` as the archive writes them: its bytes for ASCII, else its UTF-16
// units (each two bytes).
struct WrittenText {
  bool ascii;
  uint64_t characters;
};

WrittenText writtenTextOf(std::string_view text) {
  // Most texts are ASCII: one pass over them, which the compiler makes wide, says so.
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  if (high < 0x80) return {true, text.size()};
  uint64_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return {false, units};
}

}  // namespace

uint64_t ovu_archivedTextBytes(std::string_view text) {
  const WrittenText written = writtenTextOf(text);
  return written.ascii ? written.characters : 2 * written.characters;
}

uint64_t ovu_archivedTextSize(std::string_view text) {
  const WrittenText written = writtenTextOf(text);
  return headerSize(written.characters) +
         (written.ascii ? written.characters : 2 * written.characters);
}

std::vector<std::string_view> ovu_archivedFrameTexts(const OVArchivedRecordsForm& form,
                                                     uint64_t records) {
  std::vector<std::string_view> texts{kOVKeyedArchiverName, kOVKeyedArchiveNullObject};
  auto addClass = [&](const OVArchivedClass& objectClass) {
    texts.emplace_back(objectClass.name);
    texts.insert(texts.end(), objectClass.hierarchy.begin(), objectClass.hierarchy.end());
  };
  addClass(kOVArchiveDictionaryClass);
  if (records > 0) addClass(form.recordClass);
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

uint64_t ovu_archivedRecordsSize(const OVArchivedRecordsForm& form,
                                 const OVArchivedRecordsShape& shape,
                                 const std::function<bool(std::string_view)>& isRecordText) {
  const uint64_t records = shape.records;
  const uint64_t fields = form.fields.size();
  // The archive's objects: "$null", the dictionary, the texts, the records, the record class
  // when there is a record, and the dictionary's class; each but "$null" has its UID.
  const uint64_t archived = 3 + shape.texts + records + (records > 0 ? 1 : 0);
  std::vector<std::string_view> keys{"$archiver",
                                     "$version",
                                     "$top",
                                     "$objects",
                                     "root",
                                     "$class",
                                     "$classname",
                                     "$classes",
                                     kOVArchiveDictionaryKeysKey,
                                     kOVArchiveDictionaryObjectsKey};
  if (records > 0) keys.insert(keys.end(), form.fields.begin(), form.fields.end());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  uint64_t strings = keys.size() + shape.texts;
  uint64_t bytes = shape.textBytes;
  for (std::string_view key : keys) bytes += ovu_archivedTextSize(key);
  for (std::string_view text : ovu_archivedFrameTexts(form, records)) {
    if (isRecordText(text)) continue;
    ++strings;
    bytes += ovu_archivedTextSize(text);
  }
  const OVArchivedClass* classes[] = {&kOVArchiveDictionaryClass, &form.recordClass};
  const uint64_t classCount = records > 0 ? 2 : 1;
  // The top, "$top", "$objects", the records' dictionary with its keys' and records' arrays;
  // each class's description and its hierarchy; the records.
  const uint64_t containers = 6 + 2 * classCount + records;
  const uint64_t objects = strings + 1 + (archived - 1) + containers;
  const uint64_t width = tableWidthFor(objects);
  uint64_t references = 2 * 4 + 2 * 1 + archived + 2 * 3 + 2 * records;
  bytes += headerSize(4) + headerSize(1) + headerSize(archived) + headerSize(3) +
           2 * headerSize(records);
  for (uint64_t c = 0; c < classCount; ++c) {
    const uint64_t hierarchy = classes[c]->hierarchy.size();
    bytes += headerSize(2) + headerSize(hierarchy);
    references += 2 * 2 + hierarchy;
  }
  bytes += records * headerSize(fields + 1);
  references += records * 2 * (fields + 1);
  bytes += 1 + widthFor(kOVKeyedArchiveVersion) + uidsSize(archived - 1) + references * width;
  const uint64_t tableAt = OVBinaryPlistTrailer::kHeaderSize + bytes;
  return tableAt + objects * tableWidthFor(tableAt) + OVBinaryPlistTrailer::kSize;
}
