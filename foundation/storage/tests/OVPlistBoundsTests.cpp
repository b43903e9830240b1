#include "foundation/storage/OVPlistBounds.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "foundation/storage/OVBinaryPropertyList.h"
#include "foundation/storage/OVKeyedArchive.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVTestHome.h"

namespace {

std::string bigEndian(uint64_t value, size_t width) {
  std::string bytes(width, '\0');
  for (size_t i = 0; i < width; ++i) bytes[width - 1 - i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// A length in the low bits of a marker, or after it as an integer object.
std::string marker(uint8_t kind, uint64_t length) {
  if (length < 15) return std::string(1, static_cast<char>(kind | length));
  return std::string(1, static_cast<char>(kind | 0x0f)) + "\x13" + bigEndian(length, 8);
}

// A binary property list written object by object, so that tests can share objects, make them
// refer to themselves and damage the table.
struct BinaryList {
  std::vector<std::string> objects;
  uint64_t top = 0;
  size_t referenceWidth = 1;

  uint64_t add(std::string object) {
    objects.push_back(std::move(object));
    return objects.size() - 1;
  }
  uint64_t addArray(const std::vector<uint64_t>& items) {
    std::string object = marker(0xa0, items.size());
    for (uint64_t item : items) object += bigEndian(item, referenceWidth);
    return add(object);
  }
  uint64_t addText(const std::string& text) { return add(marker(0x50, text.size()) + text); }
  uint64_t addData(size_t size) { return add(marker(0x40, size) + std::string(size, 'd')); }

  std::string bytes() const {
    std::string bytes = "bplist00";
    std::vector<uint64_t> offsets;
    for (const std::string& object : objects) {
      offsets.push_back(bytes.size());
      bytes += object;
    }
    const uint64_t tableOffset = bytes.size();
    const size_t offsetWidth = tableOffset < 256 ? 1 : tableOffset < 65536 ? 2 : 4;
    for (uint64_t offset : offsets) bytes += bigEndian(offset, offsetWidth);
    bytes += std::string(6, '\0');
    bytes += static_cast<char>(offsetWidth);
    bytes += static_cast<char>(referenceWidth);
    bytes += bigEndian(objects.size(), 8) + bigEndian(top, 8) + bigEndian(tableOffset, 8);
    return bytes;
  }
};

// Trailer fields, counted from the end of the bytes.
constexpr size_t kOffsetWidthField = 26;
constexpr size_t kObjectCountField = 24;
constexpr size_t kTopField = 16;
constexpr size_t kTableOffsetField = 8;

std::string patched(std::string bytes, size_t fromEnd, const std::string& value) {
  bytes.replace(bytes.size() - fromEnd, value.size(), value);
  return bytes;
}

// Arrays nested `depth` deep, the innermost empty.
BinaryList nestedArrays(size_t depth) {
  BinaryList list;
  list.referenceWidth = depth < 65536 ? 2 : 4;
  for (size_t i = 0; i + 1 < depth; ++i) list.addArray({i + 1});
  list.addArray({});
  return list;
}

std::string nestedXMLArrays(size_t depth) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  for (size_t i = 0; i < depth; ++i) xml += "<array>";
  for (size_t i = 0; i < depth; ++i) xml += "</array>";
  return xml + "</plist>";
}

size_t depthOf(const OVPlistValue& value) {
  size_t below = 0;
  if (const OVPlistArray* array = value.array()) {
    for (const OVPlistValue& item : *array) below = std::max(below, depthOf(item));
  }
  return below + 1;
}

struct Refused {
  const char* why;
  std::string bytes;
  long code;
};

void expectRefused(const Refused& c) {
  SCOPED_TRACE(c.why);
  OVError error;
  EXPECT_FALSE(ovu_propertyListIsWithinBounds(c.bytes, &error));
  EXPECT_EQ(error.code, c.code) << error.description;
  OVError readError;
  EXPECT_FALSE(ovu_propertyListFromData(c.bytes, &readError));
  EXPECT_EQ(readError.domain, kOVPropertyListErrorDomain);
  EXPECT_EQ(readError.code, c.code) << readError.description;
  OVError archiveError;
  EXPECT_FALSE(ovu_unarchiveObject(c.bytes, &archiveError));
  EXPECT_EQ(archiveError.code, kOVPropertyListErrorBadArchive);
}

}  // namespace

// libplist reads a shared object again at every use: each of these few hundred bytes stands for
// millions of values or many MiB, and one that refers to itself would be followed without end.
TEST(OVPlistBounds, BinaryListsThatExpandPastTheBoundsOrHoldThemselvesAreRefused) {
  BinaryList doubling;  // 21 arrays, each holding the next twice: 2^21 - 1 values
  for (uint64_t i = 0; i < 20; ++i) doubling.addArray({i + 1, i + 1});
  doubling.addArray({});

  BinaryList sharedData;  // 64 KiB of data used 300 times
  sharedData.referenceWidth = 2;
  const uint64_t data = sharedData.addData(64 * 1024);
  sharedData.top = sharedData.addArray(std::vector<uint64_t>(300, data));

  BinaryList holdsItself;
  holdsItself.addArray({1});
  holdsItself.addArray({2, 0});
  holdsItself.addText("leaf");

  BinaryList dictionaryHoldsItself;
  dictionaryHoldsItself.add(marker(0xd0, 1) + bigEndian(1, 1) + bigEndian(0, 1));
  dictionaryHoldsItself.addText("key");

  for (const Refused& c : {
           Refused{"expands to millions of values", doubling.bytes(), kOVPropertyListErrorTooLarge},
           Refused{"expands to many MiB of data", sharedData.bytes(), kOVPropertyListErrorTooLarge},
           Refused{"an array holds an array that holds it", holdsItself.bytes(),
                   kOVPropertyListErrorUnreadable},
           Refused{"a dictionary holds itself", dictionaryHoldsItself.bytes(),
                   kOVPropertyListErrorUnreadable},
       }) {
    expectRefused(c);
  }
  EXPECT_LT(doubling.bytes().size(), 200u);
}

TEST(OVPlistBounds, DamagedBinaryListsAreRefusedWithTheirFault) {
  BinaryList good;
  const uint64_t key = good.addText("key");
  const uint64_t value = good.addText("value");
  good.top = good.add(marker(0xd0, 1) + bigEndian(key, 1) + bigEndian(value, 1));
  const std::string bytes = good.bytes();
  ASSERT_TRUE(ovu_propertyListIsWithinBounds(bytes));
  ASSERT_EQ(*ovu_propertyListFromData(bytes), (OVPlistDictionary{{"key", "value"}}));

  BinaryList pastTheCount = good;
  pastTheCount.objects[2] = marker(0xd0, 1) + bigEndian(key, 1) + bigEndian(7, 1);
  BinaryList unknownMarker = good;
  unknownMarker.objects[1] = "\x75value";
  BinaryList longerThanTheObjects = good;
  longerThanTheObjects.objects[1] = marker(0x50, 1000) + "value";
  BinaryList wideLength = good;
  wideLength.objects[1] = "\x5f\x14" + std::string(16, '\0');
  BinaryList dictionaryPastTheObjects = good;
  dictionaryPastTheObjects.objects[2] = marker(0xd0, 14) + bigEndian(key, 1);
  std::string offsetIntoTheTable = bytes;
  offsetIntoTheTable[bytes.size() - 32 - 1] = static_cast<char>(bytes.size() - 32 - 3);

  const long damaged = kOVPropertyListErrorUnreadable;
  for (const Refused& c : {
           Refused{"reference past the object count", pastTheCount.bytes(), damaged},
           Refused{"unknown marker", unknownMarker.bytes(), damaged},
           Refused{"text longer than the objects", longerThanTheObjects.bytes(), damaged},
           Refused{"length of 16 bytes", wideLength.bytes(), damaged},
           Refused{"references past the objects", dictionaryPastTheObjects.bytes(), damaged},
           Refused{"offset into the offset table", offsetIntoTheTable, damaged},
           Refused{"too short for a trailer", bytes.substr(0, 39), damaged},
           Refused{"offset width 0", patched(bytes, kOffsetWidthField, std::string(1, '\0')),
                   damaged},
           Refused{"offset width 9", patched(bytes, kOffsetWidthField, "\x09"), damaged},
           Refused{"no objects", patched(bytes, kObjectCountField, bigEndian(0, 8)), damaged},
           Refused{"more objects than the table holds",
                   patched(bytes, kObjectCountField, bigEndian(1ull << 62, 8)), damaged},
           Refused{"top object past the count", patched(bytes, kTopField, bigEndian(3, 8)),
                   damaged},
           Refused{"table inside the header", patched(bytes, kTableOffsetField, bigEndian(2, 8)),
                   damaged},
           Refused{"table past the end", patched(bytes, kTableOffsetField, bigEndian(~0ull - 4, 8)),
                   damaged},
       }) {
    expectRefused(c);
  }
}

TEST(OVPlistBounds, NestingIsBoundedInBothFormats) {
  for (size_t depth : {kOVMaxPropertyListDepth, kOVMaxPropertyListDepth + 1}) {
    SCOPED_TRACE(depth);
    const bool within = depth <= kOVMaxPropertyListDepth;
    for (const std::string& bytes : {nestedArrays(depth).bytes(), nestedXMLArrays(depth)}) {
      OVError error;
      std::optional<OVPlistValue> value = ovu_propertyListFromData(bytes, &error);
      EXPECT_EQ(value.has_value(), within) << error.description;
      if (value) {
        EXPECT_EQ(depthOf(*value), depth);
      } else {
        EXPECT_EQ(error.code, kOVPropertyListErrorTooLarge);
      }
    }
  }
  // Shared objects count at the depth of each use: a short chain used below a long one.
  BinaryList sharedBelow = nestedArrays(kOVMaxPropertyListDepth);
  sharedBelow.objects.back() = marker(0xa0, 1) + bigEndian(kOVMaxPropertyListDepth, 2);
  sharedBelow.addArray({});
  sharedBelow.top = sharedBelow.addArray({kOVMaxPropertyListDepth - 1, 0});
  expectRefused({"shared chain", sharedBelow.bytes(), kOVPropertyListErrorTooLarge});
}

// A 1.5 MB file of nested arrays used to overflow the stack of whoever read it.
TEST(OVPlistBounds, DeeplyNestedFilesAreRefusedWithoutExhaustingTheStack) {
  OVTestHome home;
  const std::filesystem::path file = home.path() / "deep.plist";
  std::string xml = "<plist><dict><key>a</key>";
  for (int i = 0; i < 200000; ++i) xml += "<array>";
  ovTestWriteFile(file, xml);
  OVError error;
  EXPECT_FALSE(ovu_readPropertyListDictionary(file, &error));
  ASSERT_TRUE(error.underlying);
  EXPECT_EQ(error.underlying->code, kOVPropertyListErrorTooLarge);
  EXPECT_NE(ovu_errorText(error).find("nests deeper than 512 levels"), std::string::npos);
  EXPECT_FALSE(ovu_propertyListFromData(nestedArrays(200000).bytes()));
}

// Levels are counted where libplist's reader finds tags: text it skips does not count, and text
// it reads as tags does, whatever an XML reader would make of it.
TEST(OVPlistBounds, XMLLevelsAreFoundWhereTheLibraryFindsTags) {
  std::string deep;
  // One level more than the bound allows even without the plist element.
  for (size_t i = 0; i < kOVMaxPropertyListDepth + 2; ++i) deep += "<array>";
  struct Case {
    const char* why;
    std::string xml;
    bool within;
  };
  const Case cases[] = {
      {"in a comment", "<plist><!--" + deep + "--><true/></plist>", true},
      {"in a processing instruction", "<?x \"?>\"" + deep + "?><plist><true/></plist>", true},
      {"in a document type's subset", "<!DOCTYPE p [" + deep + "]><plist><true/></plist>", true},
      {"in a quoted document type", "<!DOCTYPE p \"" + deep + "\"><plist><true/></plist>", true},
      {"in a double-quoted attribute", "<plist><array x=\"" + deep + "\"><true/></array></plist>",
       true},
      {"in CDATA", "<plist><string><![CDATA[" + deep + "]]></string></plist>", true},
      {"after a single quote, which does not quote",
       "<plist><array x='>" + deep + "'><true/></array></plist>", false},
      {"after a document type without a subset", "<!DOCTYPE p>" + deep, false},
      {"after a comment closed early", "<plist><!-- -->" + deep + "--></plist>", false},
      {"an unclosed comment", "<plist><!-- <true/></plist>", false},
      {"an unclosed quote", "<plist><array x=\"></array></plist>", false},
      {"an unclosed tag", "<plist><array", false},
      {"a closing tag without its opening", "</array><plist><true/></plist>", false},
      {"an unknown declaration", "<!ELEMENT x><plist><true/></plist>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    OVError error;
    EXPECT_EQ(ovu_propertyListIsWithinBounds(c.xml, &error), c.within) << error.description;
    if (c.within) {
      EXPECT_TRUE(ovu_propertyListFromData(c.xml));
    } else {
      EXPECT_FALSE(ovu_propertyListFromData(c.xml));
    }
  }
}

TEST(OVPlistBounds, ValuesAndBytesAreBoundedAcrossTheFormats) {
  std::string manyValues = "<plist><array>";
  for (uint64_t i = 0; i < kOVMaxPropertyListObjects + 1; ++i) manyValues += "<true/>";
  manyValues += "</array></plist>";
  expectRefused({"XML of too many values", manyValues, kOVPropertyListErrorTooLarge});
  expectRefused({"more than the file size",
                 std::string("<plist><string>") + std::string(kOVMaxPropertyListFileSize, 'x') +
                     "</string></plist>",
                 kOVPropertyListErrorTooLarge});

  // Everything the client writes, shared texts included, is read back as it was.
  OVPlistArray items;
  for (int i = 0; i < 1000; ++i) {
    items.push_back(OVPlistDictionary{{"name", "same text"}, {"index", i}, {"flag", true}});
  }
  const OVPlistValue value = OVPlistDictionary{{"items", items}, {"data", OVPlistData(4096, 7)}};
  for (const std::string& bytes :
       {*ovu_propertyListBinaryData(value), *ovu_propertyListXMLData(value)}) {
    std::optional<OVPlistValue> read = ovu_propertyListFromData(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, value);
  }
}

// A binary list of `count` texts and as many integers: in an array, or as the keys and values of
// a dictionary.
std::string manyValues(int count, bool asDictionary) {
  BinaryList list;
  list.referenceWidth = 4;
  std::vector<uint64_t> items;
  for (int i = 0; i < count; ++i) items.push_back(list.addText("key " + std::to_string(i)));
  for (int i = 0; i < count; ++i) items.push_back(list.add("\x13" + bigEndian(i, 8)));
  if (!asDictionary) {
    list.top = list.addArray(items);
    return list.bytes();
  }
  std::string dictionary = marker(0xd0, count);
  for (uint64_t item : items) dictionary += bigEndian(item, 4);
  list.top = list.add(dictionary);
  return list.bytes();
}

// Building a dictionary used to compare each key with every key before it (100,000 keys took
// about 12 s, where the library parses them in a third of a second), and reading an array asked
// the library for each item by its index, which it finds by walking the array from its start.
// The library's own parse of these lists is not linear either, so the reader is measured against
// it: checking and converting may cost several parses more (more under the sanitizers, which
// instrument the reader and not the library), never hundreds. Processor time and the
// best of three runs keep a busy machine out of it.
TEST(OVPlistBounds, ManyValuesAreReadInLinearTime) {
  constexpr int kMany = 100000;
  auto bestOfThree = [](const std::function<void()>& work) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      const std::clock_t start = std::clock();
      work();
      best = std::min(best, static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    }
    return best;
  };
  for (bool asDictionary : {false, true}) {
    SCOPED_TRACE(asDictionary ? "dictionary" : "array");
    const std::string bytes = manyValues(kMany, asDictionary);
    const double library = bestOfThree([&] {
      plist_t parsed = nullptr;
      plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
      EXPECT_NE(parsed, nullptr);
      plist_free(parsed);
    });
    const double reader =
        bestOfThree([&] { EXPECT_TRUE(ovu_propertyListFromData(bytes).has_value()); });
    EXPECT_LT(reader, 30 * library + 0.1)
        << reader << " s for the reader against " << library << " s for the library";
  }
  std::optional<OVPlistValue> value = ovu_propertyListFromData(manyValues(kMany, true));
  ASSERT_TRUE(value && value->dictionary());
  EXPECT_EQ(value->dictionary()->size(), static_cast<size_t>(kMany));
  EXPECT_EQ(value->dictionary()->begin()->first, "key 0");
  EXPECT_EQ(*value->dictionary()->find("key 99999"), OVPlistValue(99999));
}
