#include "foundation/storage/OVPlistTextCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/storage/OVBinaryPropertyList.h"
#include "foundation/storage/OVKeyedArchive.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVTestHome.h"

namespace {

// The binary form of {key: value} with every "Q" code unit of the texts turned into NUL. Texts
// with a character beyond ASCII are stored as UTF-16, whose NUL unit is two zero bytes.
std::string binaryWithNul(const std::string& key, const std::string& value) {
  std::string bytes = *ovu_propertyListBinaryData(OVPlistDictionary{{key, OVPlistValue(value)}});
  for (size_t i = 8; i < bytes.size(); ++i) {
    if (bytes[i] == 'Q') bytes[i] = '\0';
  }
  return bytes;
}

// The library behind the readers aborts the program when it hands out such a text; the readers
// must refuse the bytes instead.
TEST(OVPlistTextCheck, TextsHoldingNulAreRefusedBeforeParsing) {
  struct Case {
    const char* why;
    std::string bytes;
  };
  const Case cases[] = {
      {"UTF-16 key", binaryWithNul("\xc3\xa9Qkey", "value")},
      {"UTF-16 string", binaryWithNul("key", "\xc3\xa9Qvalue")},
      {"ASCII string", binaryWithNul("key", "vaQlue")},
      {"raw NUL in XML", std::string("<plist><string>a\0b</string></plist>", 35)},
      {"binary with a truncated object table",
       std::string("bplist00", 8) + std::string(40, '\xff')},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ovu_propertyListMayHoldNulText(c.bytes)) << c.why;
    OVError error;
    EXPECT_FALSE(ovu_propertyListFromData(c.bytes, &error)) << c.why;
    EXPECT_EQ(error.code, kOVPropertyListErrorUnreadable) << c.why;
    EXPECT_FALSE(ovu_unarchiveObject(c.bytes)) << c.why;
  }
  // The same texts without NUL pass, long ones (with a separate length) included.
  const std::string longText = "\xc3\xa9" + std::string(40, 'x');
  for (const std::string& ok :
       {*ovu_propertyListBinaryData(OVPlistDictionary{{longText, OVPlistValue(longText)}}),
        *ovu_propertyListXMLData(OVPlistDictionary{{"key", "value"}})}) {
    EXPECT_FALSE(ovu_propertyListMayHoldNulText(ok));
    EXPECT_TRUE(ovu_propertyListFromData(ok));
  }
}

}  // namespace

namespace {

TEST(OVPlistTextCheck, OnlyTextsThatSurviveTheFileAreWrittenOrReadFromArchives) {
  struct Case {
    std::string text;
    bool survives;
  };
  const Case cases[] = {
      {"", true},
      {"com.example.app", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},  // beyond the basic plane
      {"com.e\x8d"
       "ample",
       false},                      // stray continuation byte
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {std::string("a\0b", 3), false},
      // Past the first eight bytes, which are looked at together while they are ASCII.
      {"com.example.package.caf\xc3\xa9", true},
      {std::string("com.exam\0ple", 12), false},
      {std::string("com.example.pack\0", 17), false},
      {"com.example.pack\xc0\xaf", false},
      {"com.example.packag\x7f", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ovu_isPropertyListText(c.text), c.survives) << c.text;
    OVError error;
    auto binary =
        ovu_propertyListBinaryData(OVPlistArray{OVPlistDictionary{{"k", c.text}}}, &error);
    EXPECT_EQ(binary.has_value(), c.survives) << c.text;
    if (binary) {
      EXPECT_EQ(*ovu_propertyListFromData(*binary),
                OVPlistValue(OVPlistArray{OVPlistDictionary{{"k", c.text}}}));
    } else {
      EXPECT_EQ(error.code, kOVPropertyListErrorUnwritable);
    }
    EXPECT_EQ(ovu_keyedArchiveData(*OVArchivedObject::string(c.text)).has_value(), c.survives)
        << c.text;
    // The XML writer neither cuts a text nor a dictionary key at NUL nor stores another text:
    // each is written and read back as it was, or refused.
    for (const OVPlistValue& value :
         {OVPlistValue(OVPlistDictionary{{"k", c.text}}),
          OVPlistValue(OVPlistDictionary{{c.text, "handed over"}, {"com.good", "kept"}})}) {
      OVError xmlError;
      const std::optional<std::string> xml = ovu_propertyListXMLData(value, &xmlError);
      EXPECT_EQ(xml.has_value(), c.survives) << c.text;
      if (xml) {
        EXPECT_EQ(ovu_propertyListFromData(*xml), value) << c.text;
      } else {
        EXPECT_EQ(xmlError.code, kOVPropertyListErrorUnwritable) << c.text;
      }
    }
  }
  // A dictionary key counts as a text too.
  EXPECT_FALSE(ovu_propertyListBinaryData(OVPlistDictionary{{"\xc3", 1}}));
}

// A record whose key holds NUL is refused whole, with the reason, and the file keeps what it
// held: stored cut, "com.good.a\0zz" would have replaced what "com.good.a" held.
TEST(OVPlistTextCheck, AKeyHoldingNulIsRefusedNotCut) {
  OVTestHome home;
  const std::filesystem::path file = home.path() / "handoffs.plist";
  const OVPlistDictionary before{{"com.good.a", "handed over"}};
  ASSERT_TRUE(ovu_writePropertyList(file, before));
  OVError error;
  EXPECT_FALSE(
      ovu_writePropertyList(file,
                            OVPlistDictionary{{"com.good.a", "handed over"},
                                              {std::string("com.good.a\0zz", 13), "taken in hand"}},
                            kOVPrivateFileMode, &error));
  EXPECT_EQ(error.code, kOVPropertyListErrorUnwritable);
  EXPECT_THAT(error.description, ::testing::HasSubstr("holds NUL"));
  EXPECT_EQ(ovu_readPropertyListDictionary(file), before);
}

TEST(OVPlistTextCheck, ArchiveWithATextThatIsNotUTF8IsDamaged) {
  // A text stored as ASCII whose byte is not: what libplist would write back shorter.
  std::string archive = *ovu_keyedArchiveData(*OVArchivedObject::string("com.eXample"));
  archive[archive.find("com.eXample") + 5] = '\x8d';
  OVError error;
  EXPECT_FALSE(ovu_unarchiveObject(archive, &error));
  EXPECT_EQ(error.code, kOVPropertyListErrorBadArchive);
}

}  // namespace
