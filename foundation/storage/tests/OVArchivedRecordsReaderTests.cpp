#include "foundation/storage/OVArchivedRecordsReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "foundation/storage/OVArchivedRecordsWriter.h"
#include "foundation/storage/OVBinaryPlistTrailer.h"
#include "foundation/storage/tests/OVArchivedRecordsTestForm.h"
#include "testsupport/OVBoundedRun.h"
#include "testsupport/OVSharedTextArchives.h"

namespace {

std::string xmlFormOf(const std::string& binary) {
  plist_t tree = nullptr;
  plist_from_bin(binary.data(), static_cast<uint32_t>(binary.size()), &tree);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(tree, &xml, &length);
  std::string text(xml, length);
  std::free(xml);
  plist_free(tree);
  return text;
}

// The binary form is read straight from its bytes, the XML form through libplist's tree: both
// see the same records in the same archive, and refuse the same archives for the same reason.
TEST(OVArchivedRecordsTest, BinaryAndXMLFormsReadAlike) {
  auto record = [](std::vector<OVArchivedObject::Member> fields) {
    return OVArchivedObject::instance(toolForm().recordClass, std::move(fields));
  };
  auto text = [](const char* value) { return OVArchivedObject::string(value); };
  struct Case {
    const char* why;
    OVArchivedObjectPtr root;
  };
  const Case cases[] = {
      {"records with shared, empty and UTF-16 texts",
       OVArchivedObject::dictionary(
           {{"b", record({{"label", text("Ünï ✓ \xF0\x9F\x98\x80")}, {"state", text("x")}})},
            {"a", record({{"label", text("")}, {"state", text("x")}, {"note", text("n")}})}})},
      {"absent and null fields",
       OVArchivedObject::dictionary({{"a", record({{"state", OVArchivedObject::null()}})}})},
      {"a root that is no dictionary", text("a")},
      {"a record of another class",
       OVArchivedObject::dictionary(
           {{"a", OVArchivedObject::instance({"OVOther", {"OVOther"}}, {})}})},
      {"a field that is no text",
       OVArchivedObject::dictionary({{"a", record({{"note", OVArchivedObject::dictionary({})}})}})},
      {"a record that is no object", OVArchivedObject::dictionary({{"a", text("b")}})},
  };
  for (const Case& c : cases) {
    const std::string binary = *ovu_keyedArchiveData(*c.root);
    const std::string xml = xmlFormOf(binary);
    ASSERT_EQ(xml.rfind("<?xml", 0), 0u) << c.why;
    EXPECT_EQ(readAll(binary), readAll(xml)) << c.why << ": " << readAll(binary).refusal;
  }
}

// Every byte of an archive damaged in turn, and every shorter copy of it: the reader refuses or
// reads, and never reads outside the bytes (which the sanitizer build would catch).
TEST(OVArchivedRecordsTest, DamagedBinaryArchivesAreRefusedWithinTheirBytes) {
  const std::vector<std::string_view> cells = {"com.a", "A", "Installed", "Ünï",
                                               "com.b", "B", "Installed", ""};
  const std::string archive = *ovu_archivedRecordsData(toolForm(), cells);
  ASSERT_TRUE(readAll(archive).refusal.empty());
  size_t refused = 0;
  for (size_t at = 0; at < archive.size(); ++at) {
    for (const unsigned char flip : {0x01, 0x10, 0x80, 0xff}) {
      std::string damaged = archive;
      damaged[at] = static_cast<char>(static_cast<unsigned char>(damaged[at]) ^ flip);
      const ReadOutcome outcome = readAll(damaged);
      refused += outcome.refusal.empty() ? 0 : 1;
      EXPECT_TRUE(outcome.refusal.empty() || outcome.visited.size() % 4 == 0);
    }
    EXPECT_FALSE(readAll(std::string_view(archive).substr(0, at)).refusal.empty()) << at;
  }
  EXPECT_GT(refused, 0u);
}

TEST(OVArchivedRecordsTest, OtherArchivesAndUnwritableTextsAreRefused) {
  auto refusedBecause = [](const OVArchivedObjectPtr& root) {
    OVError error;
    EXPECT_FALSE(ovu_readArchivedRecords(
        *ovu_keyedArchiveData(*root), OVPropertyListBounds{}, toolForm(),
        [](std::string_view, const std::vector<std::string_view>&) {}, &error));
    EXPECT_EQ(error.code, kOVPropertyListErrorBadArchive) << error.description;
    return error.description;
  };
  EXPECT_NE(refusedBecause(OVArchivedObject::string("a")).find("the root is not a dictionary"),
            std::string::npos);
  EXPECT_NE(refusedBecause(OVArchivedObject::dictionary(
                               {{"a", OVArchivedObject::instance({"OVOther", {"OVOther"}}, {})}}))
                .find("not an object of the class OVTool"),
            std::string::npos);
  EXPECT_NE(
      refusedBecause(
          OVArchivedObject::dictionary(
              {{"a", OVArchivedObject::instance(toolForm().recordClass,
                                                {{"note", OVArchivedObject::dictionary({})}})}}))
          .find("note is not text"),
      std::string::npos);

  // Absent and null fields read as empty texts.
  std::vector<std::string> visited;
  ASSERT_TRUE(ovu_readArchivedRecords(
      *ovu_keyedArchiveData(*OVArchivedObject::dictionary(
          {{"a", OVArchivedObject::instance(toolForm().recordClass,
                                            {{"state", OVArchivedObject::null()}})}})),
      OVPropertyListBounds{}, toolForm(),
      [&](std::string_view key, const std::vector<std::string_view>& fields) {
        visited.emplace_back(key);
        visited.insert(visited.end(), fields.begin(), fields.end());
      }));
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "", "", ""}));

  OVError error;
  const std::vector<std::string_view> withNul = {"a", "b", std::string_view("c\0d", 3), "e"};
  EXPECT_FALSE(ovu_archivedRecordsData(toolForm(), withNul, &error));
  EXPECT_EQ(error.code, kOVPropertyListErrorUnwritable);
}

// Records that share one large text through the archive's UIDs stand for gigabytes in a few MiB,
// and the bounds walk passes them (a UID is a leaf to it). Every reader counts each use of the
// text, so each refuses them as too large, quickly and without taking much memory, in both forms
// and with the widest bounds the client reads with (the registry's).
TEST(OVArchivedRecordsTest, RecordsSharingOneLargeTextAreRefusedQuicklyWithinBoundedMemory) {
  const OVPropertyListBounds widest{2 * kOVMaxPropertyListFileSize, 2 * kOVMaxPropertyListObjects,
                                    2 * kOVMaxPropertyListExpandedBytes};
  enum Outcome { kRead, kRefusedForABound, kRefusedOtherwise };
  auto outcomeOf = [](const OVError& error) {
    const bool bound = error.code == kOVPropertyListErrorBadArchive && error.underlying &&
                       error.underlying->code == kOVPropertyListErrorTooLarge;
    return bound ? kRefusedForABound : kRefusedOtherwise;
  };
  for (const OVSharedTextArchive& archive : ovTestSharedTextArchives(toolForm())) {
    for (const auto& [form, formBytes] :
         {std::pair{"binary", &archive.binary}, std::pair{"XML", &archive.xml}}) {
      // A lambda may not capture a structured binding.
      const std::string* bytes = formBytes;
      SCOPED_TRACE(archive.why + std::string(", ") + form + ", " + std::to_string(bytes->size()) +
                   " bytes");
      EXPECT_TRUE(ovu_propertyListIsWithinBounds(*bytes, widest));
      const std::function<int()> readers[] = {
          [&] {
            OVError error;
            size_t records = 0;
            if (ovu_readArchivedRecords(
                    *bytes, widest, toolForm(),
                    [&](std::string_view, const std::vector<std::string_view>&) { ++records; },
                    &error)) {
              return int{kRead};
            }
            return int{outcomeOf(error)};
          },
          [&] {
            OVError error;
            return ovu_unarchiveObject(*bytes, widest, &error) ? int{kRead} : int{outcomeOf(error)};
          },
      };
      for (const std::function<int()>& read : readers) {
        const OVBoundedRun run =
            ovTestRunBounded(std::chrono::seconds(30), uint64_t{1} << 30, read);
        ASSERT_TRUE(run.ended);
        EXPECT_FALSE(run.ranOutOfMemory);
        EXPECT_EQ(run.result, kRefusedForABound);
        // Each read takes about a tenth of a second here; the bound leaves room for a machine
        // busy with other tests, and is still far below what reading every use would take.
        EXPECT_LT(run.processorTime, std::chrono::milliseconds(3000) * kOVTestSanitizerSlowdown);
        EXPECT_LT(run.memoryGrowthKiB, 256u * 1024);
      }
    }
  }
}

// A binary property list taken apart into its objects' bytes, to change some and put it back
// together with offsets that match.
struct BinaryParts {
  std::vector<std::string> objects;
  uint64_t top = 0;
  uint8_t referenceWidth = 1;
  // Objects laid out after all the others, just before the offset table, in this order.
  std::vector<size_t> last;

  static uint64_t bigEndian(std::string_view bytes, uint64_t at, uint64_t width) {
    uint64_t value = 0;
    for (uint64_t i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
  }
  static void putBigEndian(std::string& out, uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(char(value >> shift));
  }

  explicit BinaryParts(std::string_view bytes) {
    std::string reason;
    const OVBinaryPlistTrailer trailer = *ovu_binaryPlistTrailer(bytes, &reason);
    top = trailer.top;
    referenceWidth = trailer.referenceWidth;
    std::vector<uint64_t> offsets;
    for (uint64_t i = 0; i < trailer.count; ++i) {
      offsets.push_back(
          bigEndian(bytes, trailer.offsetTableAt + i * trailer.offsetWidth, trailer.offsetWidth));
    }
    std::vector<uint64_t> sorted = offsets;
    sorted.push_back(trailer.offsetTableAt);
    std::sort(sorted.begin(), sorted.end());
    for (uint64_t offset : offsets) {
      const uint64_t end = *std::upper_bound(sorted.begin(), sorted.end(), offset);
      objects.emplace_back(bytes.substr(offset, end - offset));
    }
  }

  size_t indexOf(std::string_view object) const {
    return static_cast<size_t>(std::find(objects.begin(), objects.end(), object) - objects.begin());
  }

  // The bytes, with the offsets of 4 bytes; `offsetOf` overrides the offset of objects it names.
  std::string bytes(const std::vector<std::pair<size_t, uint64_t>>& offsetOf = {}) const {
    std::vector<size_t> order;
    for (size_t i = 0; i < objects.size(); ++i) {
      if (std::find(last.begin(), last.end(), i) == last.end()) order.push_back(i);
    }
    order.insert(order.end(), last.begin(), last.end());
    std::string out = "bplist00";
    std::vector<uint64_t> offsets(objects.size());
    for (size_t i : order) {
      offsets[i] = out.size();
      out += objects[i];
    }
    for (const auto& [index, offset] : offsetOf) offsets[index] = offset;
    const uint64_t tableAt = out.size();
    for (uint64_t offset : offsets) putBigEndian(out, offset, 4);
    out.append(6, '\0');
    out.push_back(4);
    out.push_back(static_cast<char>(referenceWidth));
    putBigEndian(out, objects.size(), 8);
    putBigEndian(out, top, 8);
    putBigEndian(out, tableAt, 8);
    return out;
  }
};

// The binary reader checks each object it uses where it uses it: one that lies in the header or
// runs past the objects (a text's length counted in its kind's units, an array's in references),
// an integer or a UID wider than 8 bytes (which no 64-bit value holds: read in part, it would
// pass for another), an archive of another version or without "$null", a file one byte past
// the size bound and a table of more objects than values allowed (both refused before any
// object is read: the top object is damaged too, and that is not what they are refused for).
// A text that is not UTF-8 (Latin-1 bytes, half of a surrogate pair) is refused too. Bounds met
// exactly are no refusal. The XML form, which libplist reads, refuses the frames the
// binary one does.
TEST(OVArchivedRecordsTest, DamageWhereTheReaderLooksIsRefusedForWhatItIs) {
  const std::vector<std::string_view> cells = {"com.a", "A", "Installed", "Ünï",
                                               "com.b", "B", "Installed", ""};
  const std::string archive = *ovu_archivedRecordsData(toolForm(), cells);
  const BinaryParts parts(archive);
  const size_t version = parts.indexOf(std::string("\x12\x00\x01\x86\xa0", 5));
  const size_t null = parts.indexOf("\x55$null");
  const size_t utf16 = parts.indexOf(std::string("\x63\x00\xdc\x00\x6e\x00\xef", 7));
  const size_t ascii = parts.indexOf("\x59Installed");
  const size_t rootUID = parts.indexOf("\x80\x01");
  // "NS.keys": the first list of two references to UIDs.
  size_t keys = 0;
  while (keys < parts.objects.size() &&
         !(parts.objects[keys][0] == '\xa2' &&
           (parts.objects[static_cast<uint8_t>(parts.objects[keys][1])][0] & 0xf0) == 0x80)) {
    ++keys;
  }
  for (size_t found : {version, null, utf16, ascii, rootUID, keys}) {
    ASSERT_LT(found, parts.objects.size());
  }
  auto changed = [&](size_t index, std::string object, bool last = false) {
    BinaryParts copy = parts;
    copy.objects[index] = std::move(object);
    if (last) copy.last.push_back(index);
    return copy.bytes();
  };
  // Unused objects, so that the table holds more objects than a read looks at values.
  BinaryParts padded = parts;
  padded.objects.resize(200, "\x51x");
  const OVPropertyListBounds general;
  const OVPropertyListBounds size{archive.size() - 1, general.objects, general.expandedBytes};
  const OVPropertyListBounds exactSize{archive.size(), general.objects, general.expandedBytes};
  const OVPropertyListBounds values{general.fileSize, parts.objects.size() - 1,
                                    general.expandedBytes};
  const OVPropertyListBounds exactValues{general.fileSize, padded.objects.size(),
                                         general.expandedBytes};
  const std::string topInHeader = parts.bytes({{parts.top, 0}});

  struct Case {
    const char* why;
    std::string bytes;
    OVPropertyListBounds bounds;
    // Empty when the archive reads.
    std::string refusal;
    bool xmlToo = false;
  };
  const std::string outside = "object " + std::to_string(parts.top) + " lies outside the objects";
  const Case cases[] = {
      {"the top object in the header", topInHeader, general, outside},
      {"a UTF-16 text of more units than bytes left for it",
       changed(utf16, std::string("\x66\x00\xdc\x00\x6e\x00\xef", 7), true), general,
       "object " + std::to_string(utf16) + " runs past the objects"},
      {"an ASCII text one byte past the objects", changed(ascii, "\x5aInstalled", true), general,
       "object " + std::to_string(ascii) + " runs past the objects"},
      {"a list of more references than bytes left for them",
       changed(keys, "\xa5" + parts.objects[keys].substr(1), true), general,
       "object " + std::to_string(keys) + " runs past the objects"},
      {"another version", changed(version, std::string("\x12\x00\x01\x86\xa1", 5)), general,
       "unknown archive version", true},
      {"no $null", changed(null, "\x55$nulx"), general, "the objects do not begin with $null",
       true},
      // Texts no record keeps, which every later save would refuse to write back.
      {"a Latin-1 text", changed(ascii, "\x59Install\xe9\x64"), general, "a text is not UTF-8"},
      {"a lone surrogate", changed(utf16, std::string("\x63\x00\xdc\xd8\x00\x00\xef", 7)), general,
       "a text is not UTF-8"},
      {"a version of 16 bytes",
       changed(version, std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x01"
                                    "\x00\x00\x00\x00\x00\x01\x86\xa0",
                                    17)),
       general, "unknown archive version"},
      {"the root's UID of 9 bytes",
       changed(rootUID, std::string("\x88\x01\x00\x00\x00\x00\x00\x00\x00\x01", 10)), general,
       "a reference is not a UID"},
      {"a file one byte past the size bound", archive, size,
       "larger than " + std::to_string(size.fileSize) + " bytes"},
      {"a file at the size bound", archive, exactSize, ""},
      {"more objects than values, the top object in the header", topInHeader, values,
       "more than " + std::to_string(values.objects) + " values"},
      {"as many objects as values, most unused", padded.bytes(), exactValues, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ReadOutcome outcome = readAll(c.bytes, c.bounds);
    if (c.refusal.empty()) {
      EXPECT_EQ(outcome.refusal, "");
      EXPECT_EQ(outcome.visited.size(), 8u);
    } else {
      EXPECT_THAT(outcome.refusal, ::testing::HasSubstr(c.refusal));
    }
    if (c.xmlToo) {
      EXPECT_THAT(readAll(xmlFormOf(c.bytes), c.bounds).refusal, ::testing::HasSubstr(c.refusal));
    }
  }
}

// A record holding two entries of one field reads the first, as a lookup in libplist's tree of
// the same bytes does: the general reader finds the field's first entry too.
TEST(OVArchivedRecordsTest, ARecordWithTwoEntriesOfOneFieldReadsTheFirst) {
  const std::vector<std::string_view> cells = {"com.a", "A", "Installed", "n",
                                               "com.b", "B", "Installed", ""};
  BinaryParts parts(*ovu_archivedRecordsData(toolForm(), cells));
  // The first record: four entries (label, state, note, $class), references of one byte; its
  // second key ("state") becomes its first ("label").
  auto record =
      std::find_if(parts.objects.begin(), parts.objects.end(), [&](const std::string& object) {
        return object[0] == '\xd4' && parts.objects[static_cast<uint8_t>(object[1])] == "\x55label";
      });
  ASSERT_NE(record, parts.objects.end());
  (*record)[2] = (*record)[1];
  const std::string twice = parts.bytes();

  EXPECT_EQ(readAll(twice),
            (ReadOutcome{{"com.a", "A", "", "n", "com.b", "B", "Installed", ""}, ""}));
  const OVArchivedObjectPtr graph = ovu_unarchiveObject(twice);
  ASSERT_TRUE(graph);
  EXPECT_EQ(*graph->member("com.a")->member("label")->stringValue(), "A");
}

// A read counts every value it looks at and every text it hands out, each use of a shared one
// too, and refuses the first past a bound: an archive whose records all name one text reads
// within bounds set to exactly what it stands for, and not within one value or one byte less.
// The frame and the root dictionary's class take 33 values and 192 bytes (the names of the
// entries looked at); each record takes 15 values (its key and its record, from their lists and
// through their UIDs; its four entries, name and value; its three fields' objects), and the
// names of its four entries (20 bytes), its key and its fields. A text outside ASCII is UTF-16 in
// the archive and counts two bytes a unit, as the bounds walk counts it, whatever its UTF-8 size.
TEST(OVArchivedRecordsTest, EveryUseOfASharedTextCountsUpToTheBoundExactly) {
  std::string checks;
  for (int i = 0; i < 300; ++i)
    checks += "\xE2\x9C\x93";  // "✓": three bytes of UTF-8, two of UTF-16
  struct Case {
    const char* why;
    std::string note;
    uint64_t noteBytes;
  };
  for (const Case& c : {Case{"ASCII", std::string(1000, 'n'), 1000}, Case{"UTF-16", checks, 600}}) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> cells;
    uint64_t values = 33;
    uint64_t bytes = 192;
    for (int i = 0; i < 20; ++i) {
      cells.insert(cells.end(), {"k" + std::to_string(i), "L", "S", c.note});
      values += 15;
      bytes += 20 + cells[cells.size() - 4].size() + 1 + 1 + c.noteBytes;
    }
    const std::vector<std::string_view> views(cells.begin(), cells.end());
    const std::string archive = *ovu_archivedRecordsData(toolForm(), views);
    // The note is stored once.
    ASSERT_LT(archive.size(), 2 * c.note.size());
    EXPECT_EQ(readAll(archive, {archive.size(), values, bytes}).visited.size(), cells.size());
    EXPECT_THAT(readAll(archive, {archive.size(), values - 1, bytes}).refusal,
                ::testing::HasSubstr("more than " + std::to_string(values - 1) + " values"));
    EXPECT_THAT(readAll(archive, {archive.size(), values, bytes - 1}).refusal,
                ::testing::HasSubstr("more than " + std::to_string(bytes - 1) + " bytes"));
  }
}

}  // namespace
