#include "foundation/storage/OVArchivedRecords.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "foundation/storage/OVBinaryPlistTrailer.h"
#include "testsupport/OVBoundedRun.h"
#include "testsupport/OVSharedTextArchives.h"

namespace {

const OVArchivedRecordsForm& toolForm() {
  static const OVArchivedRecordsForm kForm{{"OVTool", {"OVTool", "NSObject"}},
                                           {"label", "state", "note"}};
  return kForm;
}

// The same records as the object graph that the general keyed archive writes and reads.
OVArchivedObjectPtr graphOfRecords(const std::vector<std::string>& cells) {
  std::vector<OVArchivedObject::Member> entries;
  for (size_t at = 0; at < cells.size(); at += 4) {
    std::vector<OVArchivedObject::Member> fields;
    for (size_t f = 0; f < 3; ++f) {
      fields.emplace_back(toolForm().fields[f], OVArchivedObject::string(cells[at + 1 + f]));
    }
    entries.emplace_back(cells[at],
                         OVArchivedObject::instance(toolForm().recordClass, std::move(fields)));
  }
  return OVArchivedObject::dictionary(std::move(entries));
}

// Enough records for references of two bytes and lengths past a marker's own four bits, texts
// shared between records, empty ones, and texts outside ASCII (written as UTF-16, with a
// surrogate pair).
TEST(OVArchivedRecordsTest, RecordsWriteAndReadAsTheGeneralArchiveOfTheSameGraph) {
  std::vector<std::string> cells;
  for (int i = 0; i < 300; ++i) {
    const std::string key = "com.example." + std::to_string(i);
    cells.insert(cells.end(),
                 {key, key, i % 3 == 0 ? "Installed" : "InProgress",
                  i % 7 == 0 ? "" : "Ünïcødé ✓ \xF0\x9F\x98\x80 " + std::to_string(i)});
  }
  const std::vector<std::string_view> views(cells.begin(), cells.end());
  const std::optional<std::string> records = ovu_archivedRecordsData(toolForm(), views);
  ASSERT_TRUE(records);
  const OVArchivedObjectPtr expected = graphOfRecords(cells);

  // The general reader reads the records' bytes as the graph.
  OVError readError;
  const OVArchivedObjectPtr read = ovu_unarchiveObject(*records, &readError);
  ASSERT_TRUE(read) << readError.description;
  EXPECT_TRUE(*read == *expected);

  std::vector<std::string> visited;
  OVError error;
  ASSERT_TRUE(ovu_readArchivedRecords(
      *records, OVPropertyListBounds{}, toolForm(),
      [&](std::string_view key, const std::vector<std::string_view>& fields) {
        visited.emplace_back(key);
        visited.insert(visited.end(), fields.begin(), fields.end());
      },
      &error))
      << error.description;
  EXPECT_EQ(visited, cells);

  // No records at all.
  const std::optional<std::string> none = ovu_archivedRecordsData(toolForm(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(*ovu_unarchiveObject(*none) == *OVArchivedObject::dictionary({}));
}

// Where two encodings part, for a failure that does not print them whole.
std::string firstDifference(const std::string& left, const std::string& right) {
  size_t at = 0;
  while (at < left.size() && at < right.size() && left[at] == right[at]) ++at;
  return "sizes " + std::to_string(left.size()) + " and " + std::to_string(right.size()) +
         ", first difference at byte " + std::to_string(at);
}

// Both writers of the registry's format give the same bytes, not only the same graph: every
// width the format chooses (references of one and two bytes, offsets of one, two and four) and
// every text the archive shares between its roles (a record's text that is also a field's name,
// a class name met before or after it, the null object's text, a key or a value of the frame).
TEST(OVArchivedRecordsTest, TheBytesAreThoseOfTheGeneralWriter) {
  struct Case {
    std::string name;
    int records;
    size_t noteLength;
  };
  std::vector<Case> cases;
  for (int records = 0; records <= 70; ++records) cases.push_back({"small", records, 0});
  cases.push_back({"past 64 KiB", 400, 200});
  cases.push_back({"past 64 Ki objects", 15000, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", " + std::to_string(c.records) + " records");
    std::vector<std::string> cells;
    const std::vector<std::string> shared = {"NSDictionary", "label", "$class",         "OVTool",
                                             "NSObject",     "$null", "root",           "$top",
                                             "note",         "",      "NSKeyedArchiver"};
    for (int i = 0; i < c.records; ++i) {
      const std::string key = i == 1 ? "state" : "org.example." + std::to_string(i);
      cells.insert(cells.end(), {key, shared[i % shared.size()], i % 2 ? "Installed" : "Ünï ✓",
                                 std::string(c.noteLength, 'x') + std::to_string(i)});
    }
    const std::vector<std::string_view> views(cells.begin(), cells.end());
    const std::optional<std::string> records = ovu_archivedRecordsData(toolForm(), views);
    const std::optional<std::string> general = ovu_keyedArchiveData(*graphOfRecords(cells));
    ASSERT_TRUE(records && general);
    EXPECT_TRUE(*records == *general) << firstDifference(*records, *general);
  }
}

// The writer's own count of what its archive stands for is the one the bounds walk arrives at:
// an archive of that extent passes bounds set to it and fails bounds one value or one byte
// short, so a writer may judge its archive against the bounds without walking it.
TEST(OVArchivedRecordsTest, WriterCountsItsArchiveAsTheBoundsDo) {
  struct Case {
    const char* why;
    int records;
  };
  for (const Case& c : {Case{"no records", 0}, Case{"one record", 1},
                        Case{"shared and UTF-16 texts, two-byte references", 300}}) {
    std::vector<std::string> cells;
    for (int i = 0; i < c.records; ++i) {
      const std::string key = "com.example." + std::to_string(i);
      // Texts that are also names of the frame or of a class are shared with them.
      cells.insert(cells.end(),
                   {key, i % 5 == 0 ? "NSObject" : key, i % 3 == 0 ? "Installed" : "$class",
                    i % 7 == 0 ? "" : "Ünïcødé ✓ \xF0\x9F\x98\x80"});
    }
    const std::vector<std::string_view> views(cells.begin(), cells.end());
    OVPropertyListExtent extent;
    const std::optional<std::string> records =
        ovu_archivedRecordsData(toolForm(), views, nullptr, &extent);
    ASSERT_TRUE(records) << c.why;
    EXPECT_EQ(extent.fileSize, records->size()) << c.why;
    const OVPropertyListBounds exact{records->size(), extent.values, extent.expandedBytes};
    OVError error;
    EXPECT_TRUE(ovu_propertyListIsWithinBounds(*records, exact, &error))
        << c.why << ": " << error.description;
    EXPECT_TRUE(ovu_propertyListExtentIsWithinBounds(extent, exact)) << c.why;
    for (const OVPropertyListBounds& short_ :
         {OVPropertyListBounds{records->size() - 1, extent.values, extent.expandedBytes},
          OVPropertyListBounds{records->size(), extent.values - 1, extent.expandedBytes},
          OVPropertyListBounds{records->size(), extent.values, extent.expandedBytes - 1}}) {
      OVError walked;
      OVError counted;
      EXPECT_FALSE(ovu_propertyListIsWithinBounds(*records, short_, &walked)) << c.why;
      EXPECT_FALSE(ovu_propertyListExtentIsWithinBounds(extent, short_, &counted)) << c.why;
      EXPECT_EQ(counted.code, kOVPropertyListErrorTooLarge) << c.why;
      EXPECT_EQ(counted.description, walked.description) << c.why;
    }
  }
}

// What a reader makes of an archive: the records it visited, or why it refused them.
struct ReadOutcome {
  std::vector<std::string> visited;
  std::string refusal;
  bool operator==(const ReadOutcome&) const = default;
};

ReadOutcome readAll(std::string_view bytes, const OVPropertyListBounds& bounds = {}) {
  ReadOutcome outcome;
  OVError error;
  if (!ovu_readArchivedRecords(
          bytes, bounds, toolForm(),
          [&](std::string_view key, const std::vector<std::string_view>& fields) {
            outcome.visited.emplace_back(key);
            outcome.visited.insert(outcome.visited.end(), fields.begin(), fields.end());
          },
          &error)) {
    outcome.refusal = error.description.empty() ? "(no description)" : error.description;
  }
  return outcome;
}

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
    for (const auto& [form, bytes] :
         {std::pair{"binary", &archive.binary}, std::pair{"XML", &archive.xml}}) {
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
            ovTestRunBounded(std::chrono::seconds(20), uint64_t{1} << 30, read);
        ASSERT_TRUE(run.ended);
        EXPECT_FALSE(run.ranOutOfMemory);
        EXPECT_EQ(run.result, kRefusedForABound);
        EXPECT_LT(run.processorTime, std::chrono::milliseconds(1000)) << &read - readers;
        EXPECT_LT(run.memoryGrowthKiB, 256u * 1024);
      }
    }
  }
}

}  // namespace
