/*
 * Takes scripts through their property list form and from plain files. The content dictionary is
 * written and read back, then fed in by hand as XML with keys missing or of the wrong kind.
 * Unreadable content gives no script object at all, whereas a dictionary with unusable values
 * gives an object with defaults: null text and no root.
 */
#include "foundation/runner/OVScript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testsupport/OVTestHome.h"

namespace {

std::string plist(const std::string& body) {
  // The body goes in unescaped, so each case must supply well-formed XML itself.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body +
         "</dict></plist>";
}

TEST(OVScript, ContentDictionaryRoundTripsAsABinaryPropertyList) {
  std::optional<std::string> data = OVScript("echo 'one line'", true).serializeToPlist();
  ASSERT_TRUE(data);
  EXPECT_THAT(*data, ::testing::StartsWith("bplist00"));
  OVScriptPtr read = OVScript::initWithPlistData(*data);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->getScript());
  EXPECT_EQ(*read->getScript(), "echo 'one line'");
  EXPECT_TRUE(read->getRunAsRoot());
}

TEST(OVScript, ReadsEachKeyOnlyWhenItHasItsKind) {
  struct Case {
    std::string body;
    const char* script;  // null: no script
    bool runAsRoot;
  };
  // A missing RunAsRoot reads as false, and an integer counts as a boolean: 1 gives true and 0
  // gives false.
  const Case cases[] = {
      {"<key>ScriptData</key><string>ls</string><key>RunAsRoot</key><true/>", "ls", true},
      {"<key>ScriptData</key><string>ls</string><key>RunAsRoot</key><false/>", "ls", false},
      {"<key>ScriptData</key><string>ls</string>", "ls", false},
      {"<key>RunAsRoot</key><integer>1</integer>", nullptr, true},
      {"<key>RunAsRoot</key><integer>0</integer>", nullptr, false},
      // Text is no boolean, bytes are no script.
      {"<key>RunAsRoot</key><string>YES</string>", nullptr, false},
      {"<key>ScriptData</key><data>bHM=</data>", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    OVScriptPtr script = OVScript::initWithPlistData(plist(c.body));
    ASSERT_TRUE(script);
    if (c.script) {
      ASSERT_TRUE(script->getScript());
      EXPECT_EQ(*script->getScript(), c.script);
    } else {
      EXPECT_EQ(script->getScript(), nullptr);
    }
    EXPECT_EQ(script->getRunAsRoot(), c.runAsRoot);
  }
}

TEST(OVScript, ContentThatIsNoDictionaryGivesNoScript) {
  // The last entry is a readable property list; it is refused because its top is an array.
  for (std::string bytes : {std::string("echo hi"), std::string(),
                            std::string("<plist version=\"1.0\"><array/></plist>")}) {
    EXPECT_FALSE(OVScript::initWithPlistData(bytes)) << bytes;
  }
}

TEST(OVScript, ScriptFromFileTakesUTF8TextOnly) {
  OVTestHome home;
  OVConsoleRecorder console;
  const auto file = home.path() / "script.sh";
  // A hex escape in C++ swallows every hex digit after it. These end properly because "t" and the
  // backslash are not hex digits; a letter from a to f would need a split literal.
  ovTestWriteFile(file, "#!/bin/sh\necho \xC3\xA9t\xC3\xA9\n");
  OVScriptPtr script = OVScript::scriptFromFile(file, false);
  ASSERT_TRUE(script);
  EXPECT_EQ(*script->getScript(), "#!/bin/sh\necho \xC3\xA9t\xC3\xA9\n");
  EXPECT_FALSE(script->getRunAsRoot());

  ovTestWriteFile(file, "echo \xFF\xFE");
  EXPECT_FALSE(OVScript::scriptFromFile(file, false));
  EXPECT_FALSE(OVScript::scriptFromFile(home.path() / "missing.sh", true));
  // Both messages start with the home folder's path, one for script.sh and one for missing.sh. A
  // count of exactly two also shows that the first, successful load logged no such error.
  EXPECT_EQ(console.count("Error loading script from '" + home.path().string()), 2u);
}

}  // namespace
