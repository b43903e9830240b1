#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "foundation/storage/OVBinaryPropertyList.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVTestHome.h"

namespace {

OVPlistValue everyKind() {
  OVPlistDictionary nested{{"inner", OVPlistValue(true)}, {"list", OVPlistArray{1, "two", 3.5}}};
  return OVPlistDictionary{
      {"zeta", "first key stays first"},
      {"bool", false},
      {"negative", -42},
      {"large", 9007199254740993LL},
      {"real", 0.1},
      {"text", "<tags> & \"quotes\" and ünïcode"},
      {"empty", ""},
      {"bytes", OVPlistData{0, 1, 2, 255}},
      // XML dates carry whole seconds.
      {"when", OVPlistDate(std::chrono::duration<double>(1700000000))},
      {"nested", nested},
  };
}

}  // namespace

TEST(OVPropertyList, XMLRoundTripKeepsEveryKindAndTheKeyOrder) {
  OVPlistValue original = everyKind();
  std::string xml = *ovu_propertyListXMLData(original);
  EXPECT_THAT(xml, ::testing::StartsWith("<?xml"));
  std::optional<OVPlistValue> parsed = ovu_propertyListFromData(xml);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, original);
  ASSERT_TRUE(parsed->dictionary());
  EXPECT_EQ(parsed->dictionary()->begin()->first, "zeta");
}

TEST(OVPropertyList, RefusesDamagedData) {
  const std::string damaged[] = {
      "",
      "garbage",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>",
      "bplist00\x01\x02\x03",
      "<plist>" + std::string(100000, '[') + "</plist>",
      "<plist>" +
          [] {
            std::string deep;
            for (int i = 0; i < 50000; ++i) deep += "<array>";
            return deep;
          }() +
          "</plist>",
  };
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.substr(0, 40));
    OVError error;
    EXPECT_FALSE(ovu_propertyListFromData(bytes, &error));
    EXPECT_EQ(error.domain, kOVPropertyListErrorDomain);
  }
}

TEST(OVPropertyList, ReadsOnlyFilesWithADictionaryAtTheTop) {
  OVTestHome home;
  struct Case {
    const char* name;
    std::string content;
    bool readable;
  };
  const Case cases[] = {
      {"dictionary.plist", *ovu_propertyListXMLData(OVPlistDictionary{{"a", 1}}), true},
      {"array.plist", *ovu_propertyListXMLData(OVPlistArray{1, 2}), false},
      {"text.plist", "not a property list", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovTestWriteFile(home.path() / c.name, c.content);
    OVError error;
    EXPECT_EQ(ovu_readPropertyListDictionary(home.path() / c.name, &error).has_value(), c.readable);
    if (!c.readable) {
      EXPECT_FALSE(error.description.empty());
    }
  }
  OVError missing;
  EXPECT_FALSE(ovu_readPropertyListDictionary(home.path() / "missing.plist", &missing));
  ASSERT_TRUE(missing.underlying);
  EXPECT_EQ(missing.underlying->code, ENOENT);
  EXPECT_FALSE(ovu_readPropertyListDictionary(home.path()));  // a folder
}

TEST(OVPropertyList, WritesXMLAtomicallyInPlaceOfTheOldFile) {
  OVTestHome home;
  std::filesystem::path file = home.path() / "values.plist";
  ASSERT_TRUE(ovu_writePropertyList(file, OVPlistDictionary{{"old", 1}}));
  ASSERT_TRUE(ovu_writePropertyList(file, OVPlistDictionary{{"new", 2}}));
  EXPECT_EQ(ovu_readPropertyListDictionary(file), (OVPlistDictionary{{"new", 2}}));
  EXPECT_THAT(ovTestReadFile(file), ::testing::HasSubstr("<key>new</key>"));
}

// A fraction of a second before 2001 used to be read with the wrong sign, so such a date moved
// by up to a second each time it was written and read again.
TEST(OVPropertyList, DatesBefore2001KeepTheirFractionInTheBinaryForm) {
  for (double since1970 : {-1000000000.5, 978307195.25, 978307200.75, 1700000000.5}) {
    SCOPED_TRACE(since1970);
    const OVPlistValue date = OVPlistDate(std::chrono::duration<double>(since1970));
    std::optional<OVPlistValue> read = ovu_propertyListFromData(*ovu_propertyListBinaryData(date));
    ASSERT_TRUE(read && read->date());
    EXPECT_NEAR(read->date()->time_since_epoch().count(), since1970, 1e-6);
  }
}

namespace {

// A binary property list holding one date, `since2001` seconds from 2001 as the format keeps it.
std::string binaryDate(double since2001) {
  std::string bytes = "bplist00";
  bytes += '\x33';
  uint64_t bits = 0;
  std::memcpy(&bits, &since2001, sizeof bits);
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(bits >> shift);
  const size_t offsetTable = bytes.size();
  bytes += '\x08';
  // Trailer: unused bytes, offset and reference sizes, object count, top object, offset table.
  bytes += std::string(6, '\0') + '\x01' + '\x01';
  for (uint64_t field : {uint64_t{1}, uint64_t{0}, uint64_t{offsetTable}}) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(field >> shift);
  }
  return bytes;
}

}  // namespace

// The library keeps a date's seconds in 32 bits: a date at the lowest of them, or beyond its
// range, used to be read with a fraction that could not be written, so it changed when written
// and read again.
TEST(OVPropertyList, DatesAtTheEdgeOfTheLibrarysRangeReadTheSameWhenWrittenAgain) {
  for (double since2001 :
       {-2147483648.5, -2147483647.25, 2147483647.5, 87000000000.25, -3000000000000.75}) {
    SCOPED_TRACE(since2001);
    std::optional<OVPlistValue> read = ovu_propertyListFromData(binaryDate(since2001));
    ASSERT_TRUE(read && read->date());
    std::optional<OVPlistValue> again =
        ovu_propertyListFromData(*ovu_propertyListBinaryData(*read));
    ASSERT_TRUE(again && again->date());
    EXPECT_EQ(again->date()->time_since_epoch().count(), read->date()->time_since_epoch().count());
  }
}
