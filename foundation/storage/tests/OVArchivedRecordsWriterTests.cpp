#include "foundation/storage/OVArchivedRecordsWriter.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/storage/OVArchivedRecordsReader.h"
#include "foundation/storage/tests/OVArchivedRecordsTestForm.h"

namespace {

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

// What libplist writes for the tree it reads from `binary`.
std::string libplistRewriteOf(const std::string& binary) {
  plist_t tree = nullptr;
  plist_from_bin(binary.data(), static_cast<uint32_t>(binary.size()), &tree);
  char* written = nullptr;
  uint32_t length = 0;
  plist_to_bin(tree, &written, &length);
  std::string bytes = written != nullptr ? std::string(written, length) : std::string();
  std::free(written);
  plist_free(tree);
  return bytes;
}

// Where two encodings part, for a failure that does not print them whole.
std::string firstDifference(const std::string& left, const std::string& right) {
  size_t at = 0;
  while (at < left.size() && at < right.size() && left[at] == right[at]) ++at;
  return "sizes " + std::to_string(left.size()) + " and " + std::to_string(right.size()) +
         ", first difference at byte " + std::to_string(at);
}

// Both writers of the registry's format, and libplist's writer of the tree it reads, give the
// same bytes, not only the same graph: every width the format chooses (references of one and two
// bytes, offsets of one, two and four) and every text the archive shares between its roles (a
// record's text that is also a field's name, a class name met before or after it, the null object's
// text, a key or a value of the frame).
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
    const std::string libplist = libplistRewriteOf(*records);
    EXPECT_TRUE(*records == libplist) << firstDifference(*records, libplist);
  }
}

// The least of a bound the bounds walk accepts `records` within, the other bounds left wide.
uint64_t leastBoundTheWalkAccepts(const std::string& records, uint64_t OVPropertyListBounds::*bound,
                                  uint64_t above) {
  uint64_t refused = 0;
  uint64_t accepted = above;
  while (accepted - refused > 1) {
    OVPropertyListBounds bounds;
    bounds.fileSize = records.size();
    bounds.*bound = refused + (accepted - refused) / 2;
    (ovu_propertyListIsWithinBounds(records, bounds) ? accepted : refused) = bounds.*bound;
  }
  return accepted;
}

// The writer's own count of what its archive stands for is at least what the bounds walk and
// the archive's reader count, the reader counting through UIDs too: both accept the archive
// within bounds set to it, so a writer may judge its archive against the bounds without walking
// or reading it. The size is the file's own, to the byte. The smallest archives leave the least
// room between the two counts: two records that share a long text must count its second use.
// There, where no text is used twice, the count is exactly the bounds walk's and the reader's
// lookups besides: a reader may read every name of the frame's four entries again for each of the
// four it looks up, and of the records dictionary's three for each of three, so no term of
// either can go missing behind another.
TEST(OVArchivedRecordsTest, WriterCountsItsArchiveAsTheBoundsAndItsReadersDo) {
  struct Case {
    const char* why;
    int records;
    // Every record's note when not empty.
    std::string note;
  };
  for (const Case& c :
       {Case{"no records", 0, ""}, Case{"one record", 1, ""}, Case{"two records", 2, ""},
        Case{"two records sharing a long text", 2, std::string(4000, 'x')},
        Case{"shared and UTF-16 texts, two-byte references", 300, ""}}) {
    std::vector<std::string> cells;
    for (int i = 0; i < c.records; ++i) {
      const std::string key = "com.example." + std::to_string(i);
      // Texts that are also names of the frame or of a class are shared with them.
      cells.insert(cells.end(),
                   {key, i % 5 == 0 ? "NSObject" : key, i % 3 == 0 ? "Installed" : "$class",
                    !c.note.empty() ? c.note
                    : i % 7 == 0    ? ""
                                    : "Ünïcødé ✓ \xF0\x9F\x98\x80"});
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
    EXPECT_EQ(readAll(*records, exact).refusal, "") << c.why;
    if (c.records <= 1) {
      const uint64_t frameNames = std::string("$version$archiver$top$objects").size();
      const uint64_t recordsNames = std::string("NS.keysNS.objects$class").size();
      EXPECT_EQ(extent.values,
                leastBoundTheWalkAccepts(*records, &OVPropertyListBounds::objects, extent.values) +
                    4 * 3 + 3 * 2)
          << c.why;
      EXPECT_EQ(extent.expandedBytes,
                leastBoundTheWalkAccepts(*records, &OVPropertyListBounds::expandedBytes,
                                         extent.expandedBytes) +
                    3 * frameNames + 2 * recordsNames)
          << c.why;
    }
    for (const OVPropertyListBounds& short_ :
         {OVPropertyListBounds{records->size() - 1, extent.values, extent.expandedBytes},
          OVPropertyListBounds{records->size(), extent.values - 1, extent.expandedBytes},
          OVPropertyListBounds{records->size(), extent.values, extent.expandedBytes - 1}}) {
      OVError walked;
      OVError counted;
      EXPECT_FALSE(ovu_propertyListExtentIsWithinBounds(extent, short_, &counted)) << c.why;
      EXPECT_EQ(counted.code, kOVPropertyListErrorTooLarge) << c.why;
      if (short_.fileSize == records->size()) continue;
      EXPECT_FALSE(ovu_propertyListIsWithinBounds(*records, short_, &walked)) << c.why;
      EXPECT_EQ(counted.description, walked.description) << c.why;
    }
  }
}

// A text many records share is one object of the archive, but its readers hand it out, and
// count it, at every use: the writer counts it so too, two bytes a unit for a UTF-16 text, and
// the archive is read whole within bounds set to the writer's count.
TEST(OVArchivedRecordsTest, WriterCountsEveryUseOfASharedTextAsItsReadersDo) {
  struct Case {
    const char* why;
    std::string text;
    uint64_t bytes;
  };
  std::string utf16;
  for (int i = 0; i < 500; ++i) utf16 += "Ü";
  for (const Case& c : {Case{"ASCII", std::string(1000, 'x'), 1000}, Case{"UTF-16", utf16, 1000}}) {
    constexpr int kRecords = 200;
    std::vector<std::string> cells;
    for (int i = 0; i < kRecords; ++i) {
      cells.insert(cells.end(), {"org.example." + std::to_string(i), c.text, "Installed", ""});
    }
    const std::vector<std::string_view> views(cells.begin(), cells.end());
    OVPropertyListExtent extent;
    const std::optional<std::string> records =
        ovu_archivedRecordsData(toolForm(), views, nullptr, &extent);
    ASSERT_TRUE(records) << c.why;
    EXPECT_GE(extent.expandedBytes, kRecords * c.bytes) << c.why;
    const ReadOutcome read =
        readAll(*records, {records->size(), extent.values, extent.expandedBytes});
    EXPECT_EQ(read.refusal, "") << c.why;
    EXPECT_EQ(read.visited.size(), 4u * kRecords) << c.why;
  }
}

// The size worked out from the records' shape is the size written, across the widths of
// references, offsets, UIDs and lengths, for texts outside ASCII (a surrogate pair among them),
// texts the records share and texts equal to the frame's own.
TEST(OVArchivedRecordsTest, SizeWorkedOutFromTheShapeIsTheSizeWritten) {
  struct Case {
    const char* why;
    size_t records;
    std::function<std::vector<std::string>(size_t)> cells;
  };
  auto plain = [](size_t i) {
    const std::string key = "k" + std::to_string(i);
    return std::vector<std::string>{key, key, "Installed", "note"};
  };
  const Case cases[] = {
      {"ASCII", 0, plain},
      {"ASCII", 1, plain},
      {"ASCII", 14, plain},
      {"ASCII", 15, plain},
      {"ASCII", 80, plain},
      {"ASCII", 300, plain},
      {"ASCII", 11'000, plain},
      {"ASCII", 23'000, plain},
      {"lengths", 300,
       [](size_t i) {
         return std::vector<std::string>{"k" + std::to_string(i), std::string(i % 20, 'l'),
                                         std::string(250 + i, 'm'), std::string(i, 'n')};
       }},
      {"outside ASCII", 400,
       [](size_t i) {
         std::string long_;
         for (size_t k = 0; k < i % 40; ++k) long_ += "é";
         return std::vector<std::string>{"ü" + std::to_string(i), long_ + "\xF0\x9F\x98\x80",
                                         "✓" + std::to_string(i % 3), "\xF0\x9F\x98\x80"};
       }},
      {"frame texts", 40,
       [](size_t i) {
         const char* frame[] = {"NSObject", "$null", "NSKeyedArchiver", "OVTool",
                                "NSMutableDictionary"};
         return std::vector<std::string>{frame[i % 5] + std::to_string(i / 5 ? i : 0),
                                         frame[(i + 1) % 5], frame[(i + 2) % 5], ""};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.why) + ", " + std::to_string(c.records) + " records");
    std::vector<std::string> cells;
    for (size_t i = 0; i < c.records; ++i) {
      const std::vector<std::string> record = c.cells(i);
      cells.insert(cells.end(), record.begin(), record.end());
    }
    const std::vector<std::string_view> views(cells.begin(), cells.end());
    const std::optional<std::string> written = ovu_archivedRecordsData(toolForm(), views);
    ASSERT_TRUE(written);
    const std::set<std::string_view> texts(views.begin(), views.end());
    OVArchivedRecordsShape shape{c.records, texts.size(), 0};
    for (std::string_view text : texts) shape.textBytes += ovu_archivedTextSize(text);
    EXPECT_EQ(ovu_archivedRecordsSize(toolForm(), shape,
                                      [&](std::string_view text) { return texts.count(text) > 0; }),
              written->size());
  }
}

}  // namespace
