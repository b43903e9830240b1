/*
 * Checks how a record built on OVPlistRecord loads from a property list dictionary or file and
 * saves back, using a sample class and then OVAPNSToken. A dictionary entry is matched by key
 * against the declared properties, converted to the member's type and stored; an unknown key or an
 * unusable value goes to the log while the rest of the record still loads. The fixture gives each
 * test a home folder of its own and a recorder of console lines, which tests that loop over cases
 * clear before each load. Saving walks the same declaration list, so key names, order and types
 * are fixed in one place for both directions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/log/OVLog.h"
#include "foundation/storage/OVAPNSToken.h"
#include "foundation/storage/OVPlistRecord.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVTestHome.h"

namespace {

// A record with a property of every kind the rule knows, and members it does not persist.
class SampleRecord : public OVPlistRecord<SampleRecord> {
 public:
  // The default is deliberately not 0, so a test can tell a value that was left alone (30) from
  // one that was overwritten by a failed conversion.
  SampleRecord() : syncInterval(30) {}

  // An empty optional means the property is absent and is left out when saving. The plain members
  // below have no such state, so they are saved even at their defaults.
  std::optional<OVURL> checkinURL;
  std::optional<OVPlistDate> lastCheckinAt;
  std::optional<std::string> name;
  int32_t syncInterval;
  bool enabled = false;
  double ratio = 0;
  std::optional<OVPlistData> blob;
  std::optional<OVPlistDictionary> extras;
  std::optional<OVPlistArray> items;
  // A mutex can be neither copied nor moved, so neither can the record; the init functions hand it
  // out through a pointer.
  std::mutex lock;
  std::function<void()> completion;

 protected:
  // Built once and shared by all instances, which works because the entries hold pointers to
  // members, not addresses inside one record. The order here is the order of the keys in a saved
  // dictionary, and a member left out is neither loaded nor saved.
  const std::vector<OVRecordProperty>& declaredProperties() const override {
    static const std::vector<OVRecordProperty> properties = {
        ovRecordProperty("checkinURL", &SampleRecord::checkinURL),
        ovRecordProperty("lastCheckinAt", &SampleRecord::lastCheckinAt),
        ovRecordProperty("name", &SampleRecord::name),
        ovRecordProperty("syncInterval", &SampleRecord::syncInterval),
        ovRecordProperty("enabled", &SampleRecord::enabled),
        ovRecordProperty("ratio", &SampleRecord::ratio),
        ovRecordProperty("blob", &SampleRecord::blob),
        ovRecordProperty("extras", &SampleRecord::extras),
        ovRecordProperty("items", &SampleRecord::items),
    };
    return properties;
  }
};

class OVPlistRecordTest : public ::testing::Test {
 protected:
  OVTestHome home;
  OVConsoleRecorder console;
};

}  // namespace

TEST_F(OVPlistRecordTest, AppliesKnownKeysByTheirNamesAndLogsUnknownOnes) {
  // The integer 0 stands for a date here: dates are read as seconds since 1970. "colour" sits
  // between known keys to show that an unknown one does not stop those after it.
  OVPlistDictionary dictionary{{"checkinURL", "https://mdm.example.com/checkin?x=1"},
                               {"lastCheckinAt", 0},
                               {"colour", "blue"},
                               {"name", "device"}};
  auto record = SampleRecord::initFromDictionary(dictionary);
  ASSERT_TRUE(record->checkinURL);
  EXPECT_EQ(record->checkinURL->absoluteString(), "https://mdm.example.com/checkin?x=1");
  ASSERT_TRUE(record->lastCheckinAt);
  EXPECT_EQ(record->lastCheckinAt->time_since_epoch().count(), 0.0);  // 1970-01-01 00:00:00 UTC
  EXPECT_EQ(record->name, "device");
  EXPECT_TRUE(console.contains("Info: no key exist: colour"));
}

// However many keys a file holds that the record does not know, they cost one bounded line.
TEST_F(OVPlistRecordTest, UnknownKeysAreLoggedInOneBoundedLine) {
  OVPlistDictionary dictionary{{"name", "device"}, {"syncInterval", 60}};
  // A key is cut short and cannot start a line of its own.
  dictionary.set("extra\nforged line " + std::string(200, 'x'), 1);
  constexpr int kUnknown = 10000;
  for (int index = 0; index < kUnknown; ++index) {
    // "extra" and five digits take 10 characters and the closing NUL, so 16 bytes are enough up to
    // index 99999.
    char key[16];
    std::snprintf(key, sizeof key, "extra%05d", index);
    dictionary.set(key, index);
  }

  auto record = SampleRecord::initFromDictionary(dictionary);
  EXPECT_EQ(record->name, "device");
  EXPECT_EQ(record->syncInterval, 60);
  EXPECT_EQ(console.count("no key exist"), 1u);
  // "extra", the line break and "forged line " are 18 bytes of the key, so the x's fill what is
  // left of the bound; the break counts as one byte although it is logged as two characters. The
  // long key and extra00000 to extra00006 make eight names in insertion order, so this list must
  // change along with kOVMostUnknownKeysNamed. The 1 added to kUnknown is the long key.
  EXPECT_TRUE(console.contains(
      "Info: no key exist: extra\\nforged line " +
      std::string(kOVLongestUnknownKeyNamed - 18, 'x') +
      "..., extra00000, extra00001, extra00002, extra00003, extra00004, extra00005, "
      "extra00006 (and " +
      std::to_string(kUnknown + 1 - kOVMostUnknownKeysNamed) + " more)"));
  for (const std::string& line : console.lines()) EXPECT_LT(line.size(), 1024u);
}

namespace {

// Whether `text` is whole UTF-8: no character cut short, no stray continuation byte.
bool isWholeUTF8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the length: 0xc3 >> 5 is 0x6, so two bytes. A
    // continuation byte such as 0xa9 matches no case and gives 0, which is refused below. Overlong
    // forms and surrogates are not looked for.
    const size_t length = byte < 0x80         ? 1
                          : byte >> 5 == 0x6  ? 2
                          : byte >> 4 == 0xe  ? 3
                          : byte >> 3 == 0x1e ? 4
                                              : 0;
    // Checked before the loop below, which would otherwise read past the end of a text cut short.
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

// A record's file is outside input: the key it names must reach the log as one line of whole
// characters, however it is made.
TEST_F(OVPlistRecordTest, AnUnknownKeyIsCutBetweenCharactersAndWrittenWithoutControlCharacters) {
  const size_t bound = kOVLongestUnknownKeyNamed;
  struct Case {
    const char* name;
    std::string key;
    std::string logged;
  };
  // The bound counts bytes of the key before escaping. With bound - 1 letters, a two-byte
  // character would end one byte past it and is dropped whole; with bound - 2 letters it ends
  // exactly there and stays. In the last case both line breaks fit, so the logged text is longer
  // than the bound. Literals are split after some \x escapes because a following "b" or "3" would
  // be read as another hex digit.
  const std::vector<Case> cases = {
      {"a two-byte character across the bound",
       std::string(bound - 1, 'a') + "\xc3\xa9"
                                     "b",
       std::string(bound - 1, 'a') + "..."},
      {"a three-byte character across the bound",
       std::string(bound - 2, 'a') + "\xe2\x82\xac"
                                     "b",
       std::string(bound - 2, 'a') + "..."},
      {"a four-byte character across the bound",
       std::string(bound - 1, 'a') + "\xf0\x9f\x98\x80"
                                     "b",
       std::string(bound - 1, 'a') + "..."},
      {"a character that ends at the bound",
       std::string(bound - 2, 'a') + "\xc3\xa9"
                                     "b",
       std::string(bound - 2, 'a') + "\xc3\xa9..."},
      {"line breaks", "first\r\nInfo: forged", "first\\r\\nInfo: forged"},
      {"a terminal's escape", "key\x1b[2Jcleared\x7f", "key\\x1b[2Jcleared\\x7f"},
      {"a C1 control character",
       "key\xc2\x9b"
       "31mred\xc2\x85next",
       "key\\u009b31mred\\u0085next"},
      {"an escape at the bound", std::string(bound - 2, 'a') + "\n\nmore",
       std::string(bound - 2, 'a') + "\\n\\n..."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    console.clear();
    auto record = SampleRecord::initFromDictionary({{test.key, 1}, {"name", "device"}});
    EXPECT_EQ(record->name, "device");
    const std::vector<std::string> lines = console.lines();
    // Stops the test here on a wrong count, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Info: no key exist: " + test.logged);
    EXPECT_TRUE(isWholeUTF8(lines[0]));
    // The cast matters where char is signed: bytes of a multi-byte character would be negative and
    // fail the comparison.
    for (char c : lines[0]) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << lines[0];
  }
}

TEST_F(OVPlistRecordTest, SkipsValuesOfTheWrongKindAndKeepsTheRest) {
  struct Case {
    const char* key;
    OVPlistValue value;
  };
  // Besides wrong kinds, this covers numbers the property cannot hold. Converting 1e300 or NaN to
  // int32_t is undefined in C++, so such values have to be turned away before the cast.
  const Case cases[] = {
      {"checkinURL", 42},
      {"checkinURL", "not a url"},
      {"lastCheckinAt", "yesterday"},
      {"lastCheckinAt", std::numeric_limits<double>::infinity()},
      {"name", 7},
      {"syncInterval", "often"},
      {"syncInterval", 1e300},
      {"syncInterval", std::numeric_limits<double>::quiet_NaN()},
      {"enabled", OVPlistArray{}},
      {"blob", "text"},
      {"extras", OVPlistArray{1}},
      {"items", OVPlistDictionary{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    console.clear();
    // The valid "ratio" follows the bad entry, so it arrives only if loading goes on after a
    // skipped value.
    auto record = SampleRecord::initFromDictionary({{c.key, c.value}, {"ratio", 0.5}});
    EXPECT_FALSE(record->checkinURL);
    EXPECT_FALSE(record->lastCheckinAt);
    EXPECT_FALSE(record->name);
    EXPECT_EQ(record->syncInterval, 30);
    EXPECT_FALSE(record->enabled);
    EXPECT_FALSE(record->blob);
    EXPECT_FALSE(record->extras);
    EXPECT_FALSE(record->items);
    EXPECT_EQ(record->ratio, 0.5);
    EXPECT_TRUE(console.contains(std::string("Warning: Skipping the value of key ") + c.key));
  }
}

TEST_F(OVPlistRecordTest, NumbersTakeThePropertysWidth) {
  struct Case {
    OVPlistValue value;
    int32_t interval;
  };
  // An integer too wide keeps its low 32 bits: 2^32 + 5 becomes 5. Fractions are cut toward zero,
  // so -2.5 gives -2, not -3. An out-of-range double is skipped instead, as the test above shows.
  const Case cases[] = {{(1LL << 32) + 5, 5}, {3.9, 3}, {-2.5, -2}, {true, 1}, {-7, -7}};
  for (const Case& c : cases) {
    auto record = SampleRecord::initFromDictionary({{"syncInterval", c.value}});
    EXPECT_EQ(record->syncInterval, c.interval);
  }
  EXPECT_TRUE(SampleRecord::initFromDictionary({{"enabled", 2}})->enabled);
  EXPECT_FALSE(SampleRecord::initFromDictionary({{"enabled", 0.0}})->enabled);
}

TEST_F(OVPlistRecordTest, SavesOnlyDeclaredPresentPropertiesInDeclarationOrder) {
  SampleRecord record;
  record.name = "device";
  // Set on purpose, so that its absence from the keys comes from not being declared and not from
  // being empty.
  record.completion = [] {};
  OVPlistDictionary saved = record.dictionaryWithPropertiesOfObject();
  std::vector<std::string> keys;
  for (const auto& entry : saved) keys.push_back(entry.first);
  // No URL, date, data or containers were set; the lock and callback are not properties.
  EXPECT_THAT(keys, ::testing::ElementsAre("name", "syncInterval", "enabled", "ratio"));
}

TEST_F(OVPlistRecordTest, ASavedRecordReloadsEqual) {
  SampleRecord record;
  record.checkinURL = OVURL::URLWithString("https://mdm.example.com/api/checkin");
  // The fraction and the 1/3 below are compared exactly after reloading, so the writer must give
  // enough digits to restore the same double.
  record.lastCheckinAt = OVPlistDate(std::chrono::duration<double>(1712345678.123456));
  record.name = "Büro-Mac";
  record.syncInterval = -12;
  record.enabled = true;
  record.ratio = 1.0 / 3.0;
  record.blob = OVPlistData{0, 10, 200};
  record.extras = OVPlistDictionary{{"k", "v"}};
  record.items = OVPlistArray{1, "two"};
  std::filesystem::path file = home.path() / "sample.plist";
  ASSERT_TRUE(record.saveToURL(file));

  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask drops the file type bits of st_mode; what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The date is stored as a real number of seconds, not as a property list date. Matching a prefix
  // leaves room for further digits.
  EXPECT_THAT(ovTestReadFile(file), ::testing::HasSubstr("<real>1712345678.123456"));

  auto loaded = SampleRecord::initFromURL(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->checkinURL, record.checkinURL);
  EXPECT_EQ(loaded->lastCheckinAt, record.lastCheckinAt);
  EXPECT_EQ(loaded->name, record.name);
  EXPECT_EQ(loaded->syncInterval, record.syncInterval);
  EXPECT_EQ(loaded->enabled, record.enabled);
  EXPECT_EQ(loaded->ratio, record.ratio);
  EXPECT_EQ(loaded->blob, record.blob);
  EXPECT_EQ(loaded->extras, record.extras);
  EXPECT_EQ(loaded->items, record.items);
  // A warning or an unknown key here would mean that saving wrote something loading does not
  // accept.
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(OVPlistRecordTest, DefaultsSurviveKeysTheFileLacks) {
  std::filesystem::path file = home.path() / "partial.plist";
  ASSERT_TRUE(ovu_writePropertyList(file, OVPlistDictionary{{"name", "only"}}));
  auto record = SampleRecord::initFromURL(file);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->syncInterval, 30);
}

TEST_F(OVPlistRecordTest, UnreadableFilesGiveNoRecord) {
  ovTestWriteFile(home.path() / "damaged.plist", "<plist><dict><key>name</key><str");
  // Well-formed, but its root is an array and not a dictionary; it is reported as damaged just
  // like the truncated file.
  ovTestWriteFile(home.path() / "array.plist", *ovu_propertyListXMLData(OVPlistArray{"a"}));
  for (const char* name : {"missing.plist", "damaged.plist", "array.plist"}) {
    SCOPED_TRACE(name);
    console.clear();
    OVError error;
    EXPECT_EQ(SampleRecord::initFromURL(home.path() / name, &error), nullptr);
    EXPECT_EQ(error.domain, kOVPropertyListErrorDomain);
    bool missing = std::string(name) == "missing.plist";
    // All three give an error, but a missing file is not logged as damaged.
    EXPECT_EQ(console.contains("Warning: Ignoring the damaged file"), !missing);
  }
}

TEST_F(OVPlistRecordTest, SaveFailsIntoAMissingFolder) {
  SampleRecord record;
  OVError error;
  // Saving does not create the folders on the way; callers must do so first, as the token test
  // below does.
  EXPECT_FALSE(record.saveToURL(home.path() / "no/such/folder/x.plist", &error));
  EXPECT_EQ(error.domain, kOVPOSIXErrorDomain);
}

TEST_F(OVPlistRecordTest, APNSTokenFileKeepsBothTokensAsStrings) {
  std::filesystem::path file = OVAPNSToken::fileURL(home.settings());
  EXPECT_EQ(file, home.dataFolder() / "apns.plist");
  std::filesystem::create_directories(file.parent_path());

  OVAPNSToken token;
  token.setCurrent("a1b2c3");
  ASSERT_TRUE(token.saveToURL(file));
  // The unset lastSent leaves no key at all, not an empty string, so it loads again as an empty
  // optional.
  EXPECT_EQ(ovu_readPropertyListDictionary(file), (OVPlistDictionary{{"current", "a1b2c3"}}));

  // A current token and no lastSent: the two differ, so the token is still to be sent.
  auto loaded = OVAPNSToken::initFromURL(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->current(), "a1b2c3");
  EXPECT_FALSE(loaded->lastSent());
  EXPECT_NE(loaded->current(), loaded->lastSent());

  // Copying current into lastSent marks the token as sent; after another save and load the two
  // must still compare equal.
  loaded->setLastSent(loaded->current());
  ASSERT_TRUE(loaded->saveToURL(file));
  auto acknowledged = OVAPNSToken::initFromURL(file);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->current(), acknowledged->lastSent());
}
