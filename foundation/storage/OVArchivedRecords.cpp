#include "foundation/storage/OVArchivedRecords.h"

#include <cstdint>
#include <cstdlib>
#include <unordered_map>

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
  explicit BinaryOut(uint64_t objects) : referenceWidth_(widthFor(objects - 1)) {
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
  void reference(uint64_t index) { putBigEndian(out_, index, referenceWidth_); }

  std::string finish(uint64_t top) {
    const uint64_t tableAt = out_.size();
    const uint8_t offsetWidth = widthFor(tableAt);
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
};

ArchivePlan planArchive(size_t fieldCount, const OVArchivedRecordCells& cells) {
  const size_t width = 1 + fieldCount;
  const size_t records = cells.size() / width;
  ArchivePlan plan;
  plan.objects.reserve(3 + records * width);
  plan.objects.push_back({ArchivePlan::Kind::Null, 0, {}});
  plan.objects.push_back({ArchivePlan::Kind::Dictionary, 0, {}});
  std::unordered_map<std::string_view, uint32_t> texts;
  texts.reserve(records * width);
  auto textUID = [&](std::string_view text) {
    auto [found, added] = texts.try_emplace(text, static_cast<uint32_t>(plan.objects.size()));
    if (added) plan.objects.push_back({ArchivePlan::Kind::Text, 0, text});
    return found->second;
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

// Texts of the frame, named once each in the binary objects.
class FrameTexts {
 public:
  uint64_t indexOf(std::string_view text) {
    for (size_t i = 0; i < texts_.size(); ++i) {
      if (texts_[i] == text) return i;
    }
    texts_.push_back(text);
    return texts_.size() - 1;
  }
  const std::vector<std::string_view>& texts() const { return texts_; }

 private:
  std::vector<std::string_view> texts_;
};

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

// Reads the records of one archive's objects.
class RecordsReader {
 public:
  RecordsReader(plist_t objects, const OVArchivedRecordsForm& form)
      : objects_(ovu_plistArrayItems(objects)), form_(form) {}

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

 private:
  bool fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  plist_t at(uint64_t uid) {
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
    plist_t description = objects_[*uid];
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
  const OVArchivedRecordsForm& form_;
  std::string failure_;
};

}  // namespace

std::optional<std::string> ovu_archivedRecordsData(const OVArchivedRecordsForm& form,
                                                   const OVArchivedRecordCells& cells,
                                                   OVError* error) {
  const size_t fieldCount = form.fields.size();
  const size_t width = 1 + fieldCount;
  bool writable = cells.size() % width == 0 && ovu_isPropertyListText(form.recordClass.name);
  for (const std::string& name : form.fields) {
    writable = writable && name != kClassKey && ovu_isPropertyListText(name);
  }
  for (std::string_view cell : cells) writable = writable && ovu_isPropertyListText(cell);
  if (!writable) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
                 "The objects cannot be archived: a text is not UTF-8 or holds NUL");
    return std::nullopt;
  }
  const ArchivePlan plan = planArchive(fieldCount, cells);
  const bool hasRecords = !plan.recordUIDs.empty();

  FrameTexts frame;
  const uint64_t archiverKey = frame.indexOf("$archiver");
  const uint64_t versionKey = frame.indexOf("$version");
  const uint64_t topKey = frame.indexOf("$top");
  const uint64_t objectsKey = frame.indexOf("$objects");
  const uint64_t rootKey = frame.indexOf("root");
  const uint64_t archiverName = frame.indexOf(kOVKeyedArchiverName);
  const uint64_t keysKey = frame.indexOf(kDictionaryKeysKey);
  const uint64_t objectsOfDictionaryKey = frame.indexOf(kDictionaryObjectsKey);
  const uint64_t classKey = frame.indexOf(kClassKey);
  const uint64_t classNameKey = frame.indexOf("$classname");
  const uint64_t classesKey = frame.indexOf("$classes");
  std::vector<uint64_t> fieldKeys;
  for (const std::string& name : form.fields) fieldKeys.push_back(frame.indexOf(name));
  const uint64_t dictionaryClassName = frame.indexOf(kDictionaryClass.name);
  std::vector<uint64_t> dictionaryHierarchy;
  for (const std::string& name : kDictionaryClass.hierarchy) {
    dictionaryHierarchy.push_back(frame.indexOf(name));
  }
  const uint64_t recordClassName = frame.indexOf(form.recordClass.name);
  std::vector<uint64_t> recordHierarchy;
  for (const std::string& name : form.recordClass.hierarchy) {
    recordHierarchy.push_back(frame.indexOf(name));
  }

  // The binary objects, by index: the frame's texts, the top dictionary, the version, "$top",
  // "$objects", one UID per archive object, the archive objects, the dictionary's key and
  // object lists, and the class hierarchies.
  const uint64_t archived = plan.objects.size();
  const uint64_t top = frame.texts().size();
  const uint64_t version = top + 1;
  const uint64_t topDictionary = version + 1;
  const uint64_t objectList = topDictionary + 1;
  const uint64_t firstUID = objectList + 1;
  const uint64_t firstObject = firstUID + archived;
  const uint64_t keyList = firstObject + archived;
  const uint64_t valueList = keyList + 1;
  const uint64_t dictionaryClasses = valueList + 1;
  const uint64_t recordClasses = dictionaryClasses + 1;
  const uint64_t count = recordClasses + (hasRecords ? 1 : 0);

  BinaryOut out(count);
  size_t textBytes = 0;
  for (std::string_view cell : cells) textBytes += cell.size();
  out.reserve(textBytes + archived * (16 + 2 * width * 4) + 1024);
  for (std::string_view text : frame.texts()) out.string(text);
  out.dictionary(4);
  for (uint64_t key : {archiverKey, versionKey, topKey, objectsKey}) out.reference(key);
  for (uint64_t value : {archiverName, version, topDictionary, objectList}) out.reference(value);
  out.integer(kOVKeyedArchiveVersion);
  out.dictionary(1);
  out.reference(rootKey);
  out.reference(firstUID + 1);
  out.array(archived);
  for (uint64_t uid = 0; uid < archived; ++uid) out.reference(firstObject + uid);
  for (uint64_t uid = 0; uid < archived; ++uid) out.uid(uid);
  for (const ArchivePlan::Object& object : plan.objects) {
    switch (object.kind) {
      case ArchivePlan::Kind::Null:
        out.string(kOVKeyedArchiveNullObject);
        break;
      case ArchivePlan::Kind::Dictionary:
        out.dictionary(3);
        for (uint64_t key : {keysKey, objectsOfDictionaryKey, classKey}) out.reference(key);
        out.reference(keyList);
        out.reference(valueList);
        out.reference(firstUID + plan.dictionaryClassUID);
        break;
      case ArchivePlan::Kind::Text:
        out.string(object.text);
        break;
      case ArchivePlan::Kind::Record:
        out.dictionary(fieldCount + 1);
        for (uint64_t key : fieldKeys) out.reference(key);
        out.reference(classKey);
        for (size_t f = 0; f < fieldCount; ++f) {
          out.reference(firstUID + plan.fieldUIDs[object.record * fieldCount + f]);
        }
        out.reference(firstUID + plan.recordClassUID);
        break;
      case ArchivePlan::Kind::RecordClass:
        out.dictionary(2);
        out.reference(classNameKey);
        out.reference(classesKey);
        out.reference(recordClassName);
        out.reference(recordClasses);
        break;
      case ArchivePlan::Kind::DictionaryClass:
        out.dictionary(2);
        out.reference(classNameKey);
        out.reference(classesKey);
        out.reference(dictionaryClassName);
        out.reference(dictionaryClasses);
        break;
    }
  }
  out.array(plan.keyUIDs.size());
  for (uint32_t uid : plan.keyUIDs) out.reference(firstUID + uid);
  out.array(plan.recordUIDs.size());
  for (uint32_t uid : plan.recordUIDs) out.reference(firstUID + uid);
  out.array(dictionaryHierarchy.size());
  for (uint64_t name : dictionaryHierarchy) out.reference(name);
  if (hasRecords) {
    out.array(recordHierarchy.size());
    for (uint64_t name : recordHierarchy) out.reference(name);
  }
  return out.finish(top);
}

bool ovu_readArchivedRecords(std::string_view bytes, const OVPropertyListBounds& bounds,
                             const OVArchivedRecordsForm& form,
                             const OVArchivedRecordVisitor& visit, OVError* error) {
  std::optional<OVKeyedArchiveTree> tree = ovu_readKeyedArchiveTree(bytes, bounds, error);
  if (!tree) return false;
  RecordsReader reader(tree->objects, form);
  if (!reader.read(tree->rootReference, visit)) return refuse(error, reader.failure());
  return true;
}
