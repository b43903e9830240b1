/*
 * Tests the marker file that forces a check-in: where it lies, that reading it uses it up, and
 * what its content says about who asked. The fixture tests put something at marker(), call
 * getForceCheckinInfo, and then check both the returned dictionary and what is left on disk. The
 * returned value is what ovu_isForcedByServer judges, so an absent marker and an empty one must
 * stay distinguishable. The last suite passes dictionaries straight to that judgement and touches
 * no file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Beaconer/launch/OVForceCheckin.h"
#include "foundation/log/OVLog.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

// {"initiatedByServer": true, "other": "x"} as a binary property list.
const std::string kBinaryMarker(
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x5f\x10\x11\x69\x6e\x69\x74\x69\x61\x74"
    "\x65\x64\x42\x79\x53\x65\x72\x76\x65\x72\x55\x6f\x74\x68\x65\x72\x09\x51\x78\x08\x0d\x21\x27"
    "\x28\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x2a",
    79);

class OVForceCheckinTest : public ::testing::Test {
 protected:
  fs::path marker() { return ovu_forceCheckinFileURL(home.settings()); }

  OVTestHome home;
  OVConsoleRecorder console;
};

TEST_F(OVForceCheckinTest, LivesInTheUserRunnerOutputFolder) {
  EXPECT_EQ(marker(), home.dataFolder() / "scripts/user/output/force_checkin.plist");
}

TEST_F(OVForceCheckinTest, AMarkerInAnyFormatIsReadOnceAndDeleted) {
  ASSERT_TRUE(ovu_createDirectory(marker().parent_path()));
  ASSERT_TRUE(ovu_writePropertyList(marker(),
                                    OVPlistValue(OVPlistDictionary{{"initiatedByServer", true}})));
  std::optional<OVPlistDictionary> info = getForceCheckinInfo(home.settings());
  ASSERT_TRUE(info);
  EXPECT_TRUE(ovu_isForcedByServer(info));
  EXPECT_FALSE(fs::exists(marker()));
  // The first read deleted the marker, so the second finds none and returns nullopt, not an empty
  // dictionary.
  EXPECT_EQ(getForceCheckinInfo(home.settings()), std::nullopt);

  // The binary constant is built with an explicit length because it contains zero bytes; without
  // it the string would end at the first of them.
  ovTestWriteFile(marker(), kBinaryMarker);
  info = getForceCheckinInfo(home.settings());
  ASSERT_TRUE(info);
  EXPECT_TRUE(ovu_isForcedByServer(info));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(OVForceCheckinTest, AMarkerThatCannotBeReadStillForcesACheckinByTheUserAndIsDeleted) {
  // In turn: a well-formed property list whose root is an array, text that is no property list,
  // and an empty file. Each gives an empty dictionary, so the check-in is still forced but not put
  // down to the server.
  for (const std::string& content :
       {std::string("<plist version=\"1.0\"><array><true/></array></plist>"),
        std::string("initiatedByServer=YES"), std::string()}) {
    SCOPED_TRACE(content);
    ovTestWriteFile(marker(), content);
    std::optional<OVPlistDictionary> info = getForceCheckinInfo(home.settings());
    EXPECT_EQ(info, OVPlistDictionary{});
    EXPECT_FALSE(ovu_isForcedByServer(info));
    EXPECT_FALSE(fs::exists(marker()));
  }
  // Opening a FIFO that has no writer blocks a plain reader, so a read that did not allow for this
  // would hang here.
  ASSERT_EQ(mkfifo(marker().c_str(), 0600), 0);
  EXPECT_EQ(getForceCheckinInfo(home.settings()), OVPlistDictionary{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
  // A link is consumed as a link; what it points at stays.
  ovTestWriteFile(home.path() / "elsewhere.plist", "<plist><dict/></plist>");
  fs::create_symlink(home.path() / "elsewhere.plist", marker());
  EXPECT_TRUE(getForceCheckinInfo(home.settings()));
  // symlink_status looks at the name itself. A plain exists follows the link and would also be
  // false if the target had been deleted and the link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
  EXPECT_TRUE(fs::exists(home.path() / "elsewhere.plist"));
}

TEST_F(OVForceCheckinTest, CreatesTheMissingFolderOrGoesOnUnforcedWhenItCannot) {
  EXPECT_EQ(getForceCheckinInfo(home.settings()), std::nullopt);
  EXPECT_TRUE(fs::is_directory(marker().parent_path()));

  fs::remove_all(marker().parent_path());
  // A plain file under the folder's name makes creating the folder fail; the caller sees only "no
  // marker", and the cause goes to the log.
  ovTestWriteFile(marker().parent_path(), "a file where the folder belongs");
  EXPECT_EQ(getForceCheckinInfo(home.settings()), std::nullopt);
  EXPECT_TRUE(console.contains("Error: -[OVCheckinManager getForceCheckinInfo]: "));
}

TEST(OVForceCheckinFlagTest, ForcedByServerOnlyWhenTheFlagIsTrue) {
  struct Case {
    std::optional<OVPlistDictionary> marker;
    bool forcedByServer;
  };
  // Besides booleans, a number or a YES/NO string is accepted as the flag. The key is
  // case-sensitive: "initiatedByserver" is not found and counts as false.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {OVPlistDictionary{}, false},
      {OVPlistDictionary{{"initiatedByServer", false}}, false},
      {OVPlistDictionary{{"initiatedByServer", true}}, true},
      {OVPlistDictionary{{"initiatedByServer", 1}}, true},
      {OVPlistDictionary{{"initiatedByServer", 0}}, false},
      {OVPlistDictionary{{"initiatedByServer", "YES"}}, true},
      {OVPlistDictionary{{"initiatedByServer", "NO"}}, false},
      {OVPlistDictionary{{"initiatedByserver", true}}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ovu_isForcedByServer(cases[i].marker), cases[i].forcedByServer) << "case " << i;
  }
}

}  // namespace
