#include "foundation/storage/OVKeyedArchive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = OVArchivedObject::Kind;

const OVArchivedClass kRecordClass{"Record", {"Record", "NSObject"}};

OVArchivedObjectPtr record(const std::string& name, OVArchivedObjectPtr note) {
  return OVArchivedObject::instance(
      kRecordClass, {{"name", OVArchivedObject::string(name)}, {"note", std::move(note)}});
}

OVArchivedObjectPtr sampleGraph() {
  return OVArchivedObject::dictionary({
      {"first", record("shared", OVArchivedObject::null())},
      {"second", record("shared", OVArchivedObject::string("a note"))},
      {"empty", OVArchivedObject::dictionary({})},
  });
}

// An archive in the XML form, UIDs written as {"CF$UID": n}, with `objects` as its "$objects"
// and `root` as its root reference.
std::string archive(const std::string& objects, const std::string& root = "<uid/>1",
                    const std::string& frame = "") {
  auto expand = [](std::string text) {
    // "<uid/>n" stands for a UID reference to object n.
    for (size_t at; (at = text.find("<uid/>")) != std::string::npos;) {
      size_t end = at + 6;
      while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
      text.replace(at, end - at,
                   "<dict><key>CF$UID</key><integer>" + text.substr(at + 6, end - at - 6) +
                       "</integer></dict>");
    }
    return text;
  };
  std::string header = frame.empty() ? "<key>$archiver</key><string>NSKeyedArchiver</string>"
                                       "<key>$version</key><integer>100000</integer>"
                                     : frame;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + header +
         "<key>$top</key><dict><key>root</key>" + expand(root) +
         "</dict><key>$objects</key><array>" + expand(objects) + "</array></dict></plist>";
}

const std::string kRecordClassObject =
    "<dict><key>$classname</key><string>Record</string><key>$classes</key><array>"
    "<string>Record</string><string>NSObject</string></array></dict>";

TEST(OVKeyedArchive, RoundTripKeepsTheGraph) {
  OVArchivedObjectPtr graph = sampleGraph();
  std::optional<std::string> bytes = ovu_keyedArchiveData(*graph);
  ASSERT_TRUE(bytes);
  EXPECT_THAT(*bytes, ::testing::StartsWith("bplist00"));
  OVError error;
  OVArchivedObjectPtr decoded = ovu_unarchiveObject(*bytes, &error);
  ASSERT_TRUE(decoded) << error;
  EXPECT_EQ(*decoded, *graph);

  const OVArchivedObject* first = decoded->member("first");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->objectClass(), kRecordClass);
  EXPECT_EQ(first->member("note")->kind(), Kind::Null);
  EXPECT_EQ(*decoded->member("second")->member("note")->stringValue(), "a note");
  // Equal strings are stored once and decoded once.
  EXPECT_EQ(first->members()[0].second, decoded->member("second")->members()[0].second);
}

TEST(OVKeyedArchive, ReadsTheXMLFormWithItsUIDDictionaries) {
  OVArchivedObjectPtr decoded = ovu_unarchiveObject(
      archive("<string>$null</string>"
              "<dict><key>name</key><uid/>2<key>note</key><uid/>0<key>$class</key><uid/>3</dict>"
              "<string>shared</string>" +
              kRecordClassObject));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *record("shared", OVArchivedObject::null()));
}

TEST(OVKeyedArchive, RefusesDamagedArchivesWithAReason) {
  const std::string null = "<string>$null</string>";
  const std::string recordNaming = "<dict><key>name</key><uid/>2<key>$class</key><uid/>3</dict>";
  struct Case {
    const char* why;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"not a property list", "not a plist at all", "not a property list"},
      {"another archiver", archive(null, "<uid/>0", "<key>$archiver</key><string>Other</string>"),
       "not a keyed archive"},
      {"another version",
       archive(null, "<uid/>0",
               "<key>$archiver</key><string>NSKeyedArchiver</string>"
               "<key>$version</key><integer>99999</integer>"),
       "version"},
      {"objects without $null", archive("<string>first</string>", "<uid/>0"), "$null"},
      {"root is no UID", archive(null + "<string>x</string>", "<integer>1</integer>"), "not a UID"},
      {"root past the end", archive(null, "<uid/>7"), "UID 7 lies past"},
      {"field past the end",
       archive(null + "<dict><key>name</key><uid/>9<key>$class</key><uid/>2</dict>" +
               kRecordClassObject),
       "UID 9 lies past"},
      {"object holding itself",
       archive(null + "<dict><key>self</key><uid/>1<key>$class</key><uid/>2</dict>" +
               kRecordClassObject),
       "contains itself"},
      {"two objects holding each other",
       archive(null + "<dict><key>other</key><uid/>2<key>$class</key><uid/>3</dict>" +
               "<dict><key>other</key><uid/>1<key>$class</key><uid/>3</dict>" + kRecordClassObject),
       "contains itself"},
      {"no class", archive(null + "<dict><key>name</key><uid/>0</dict>"), "class reference"},
      {"class is no description",
       archive(null + recordNaming + "<string>a</string><string>b</string>"),
       "not a class description"},
      {"class of the $null object", archive(null + "<dict><key>$class</key><uid/>0</dict>"),
       "class reference"},
      {"object of another kind", archive(null + "<integer>5</integer>"), "kind"},
      {"field that is no reference",
       archive(null +
               "<dict><key>name</key><string>inline</string><key>$class</key><uid/>2</dict>" +
               kRecordClassObject),
       "not a UID"},
      {"dictionary without matching lists",
       archive(null + "<dict><key>NS.keys</key><array><uid/>2</array><key>NS.objects</key><array/>"
                      "<key>$class</key><uid/>3</dict><string>k</string>"
                      "<dict><key>$classname</key><string>NSDictionary</string></dict>"),
       "matching keys"},
      {"dictionary key that is no string",
       archive(null +
               "<dict><key>NS.keys</key><array><uid/>3</array><key>NS.objects</key><array><uid/>0"
               "</array><key>$class</key><uid/>2</dict>"
               "<dict><key>$classname</key><string>NSDictionary</string></dict>"
               "<dict><key>NS.keys</key><array/><key>NS.objects</key><array/>"
               "<key>$class</key><uid/>2</dict>"),
       "key that is not a string"},
  };
  for (const Case& c : cases) {
    OVError error;
    EXPECT_FALSE(ovu_unarchiveObject(c.bytes, &error)) << c.why;
    EXPECT_EQ(error.code, kOVPropertyListErrorBadArchive) << c.why;
    EXPECT_THAT(error.description, ::testing::HasSubstr(c.reason)) << c.why;
  }
}

TEST(OVKeyedArchive, RefusesNestingBeyondTheLimit) {
  // Each object holds the next; the last holds nothing.
  auto chain = [](size_t length) {
    std::string objects = "<string>$null</string>" + kRecordClassObject;
    for (size_t i = 0; i < length; ++i) {
      size_t next = i + 1 < length ? i + 3 : 0;
      objects +=
          "<dict><key>next</key><uid/>" + std::to_string(next) + "<key>$class</key><uid/>1</dict>";
    }
    return archive(objects, "<uid/>2");
  };
  EXPECT_TRUE(ovu_unarchiveObject(chain(kOVMaxArchiveDepth)));
  OVError error;
  EXPECT_FALSE(ovu_unarchiveObject(chain(kOVMaxArchiveDepth + 1), &error));
  EXPECT_THAT(error.description, ::testing::HasSubstr("too deeply"));
}

TEST(OVKeyedArchive, SharedObjectsAreDecodedOnce) {
  // Twenty levels, each holding the next level twice: decoding object by object would build
  // a million copies; sharing builds twenty objects.
  std::string objects = "<string>$null</string>" + kRecordClassObject;
  for (int level = 0; level < 20; ++level) {
    std::string next = level + 1 < 20 ? std::to_string(level + 3) : "0";
    objects += "<dict><key>left</key><uid/>" + next + "<key>right</key><uid/>" + next +
               "<key>$class</key><uid/>1</dict>";
  }
  OVArchivedObjectPtr decoded = ovu_unarchiveObject(archive(objects, "<uid/>2"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->member("left"), decoded->member("right"));
}

// The general reader counts every reference it follows and, for every object of a class, the
// class's name and each name of its hierarchy, a value and its bytes each, and a shared text's
// bytes at each use: the graph reads within bounds set to exactly that, and not within one value
// or one byte less. The root dictionary takes 5 values (its reference, its class's name and three
// names of its hierarchy) and 58 bytes; each entry 20 values (its key, its record, the record's
// class's name and its 16 names, its field) and the bytes of its key, the 17 names and the
// shared text. A class of many names keeps what the reader counts above what the bounds walk
// counts of the same bytes, which sees the class and the text once.
TEST(OVKeyedArchive, EveryReferenceAndClassNameCountsUpToTheBoundExactly) {
  OVArchivedClass deepClass{"Record", {"Record"}};
  for (int i = 0; i < 15; ++i) deepClass.hierarchy.push_back("Base" + std::to_string(10 + i));
  const std::string shared(500, 's');
  std::vector<OVArchivedObject::Member> entries;
  uint64_t values = 5;
  uint64_t bytes = 58;
  for (int i = 0; i < 50; ++i) {
    entries.emplace_back(
        "k" + std::to_string(10 + i),
        OVArchivedObject::instance(deepClass, {{"name", OVArchivedObject::string(shared)}}));
    values += 20;
    bytes += entries.back().first.size() + 17 * 6 + shared.size();
  }
  const std::string archive = *ovu_keyedArchiveData(*OVArchivedObject::dictionary(entries));
  // The text and the class are stored once.
  ASSERT_LT(archive.size(), 5 * shared.size());
  auto refusal = [&](uint64_t valueBound, uint64_t byteBound) -> std::string {
    OVError error;
    if (ovu_unarchiveObject(archive, {archive.size(), valueBound, byteBound}, &error)) return "";
    return error.description;
  };
  EXPECT_EQ(refusal(values, bytes), "");
  EXPECT_EQ(refusal(values - 1, bytes),
            "The keyed archive is refused: The property list holds more than " +
                std::to_string(values - 1) + " values");
  EXPECT_EQ(refusal(values, bytes - 1),
            "The keyed archive is refused: The property list holds more than " +
                std::to_string(bytes - 1) + " bytes of texts and data");
}

TEST(OVKeyedArchive, RefusesToWriteAFieldNamedLikeTheClassKey) {
  OVError error;
  EXPECT_FALSE(ovu_keyedArchiveData(
      *OVArchivedObject::instance(kRecordClass, {{"$class", OVArchivedObject::null()}}), &error));
  EXPECT_EQ(error.code, kOVPropertyListErrorUnwritable);
}

}  // namespace
