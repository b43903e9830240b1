/*
 * Saves or hand-writes script result files and loads them again through `initFromURL`. The fixture
 * gives each test its own home folder and a recorder of log lines, so a test can check both the
 * values read and what loading reported.
 */
#include "foundation/runner/OVScriptResult.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/runner/tests/RunnerTestValues.h"
#include "foundation/storage/OVBinaryPropertyList.h"
#include "testsupport/OVTestHome.h"

namespace {

class OVScriptResultTest : public ::testing::Test {
 protected:
  OVTestHome home_;
  OVConsoleRecorder console_;
  // Members are initialised in the order they are declared, so `home_` must stay above this one.
  std::filesystem::path file_ = home_.path() / "result.plist";
};

TEST_F(OVScriptResultTest, ResultWrittenByTheRunnerLoadsAsWritten) {
  // The output ends in a line break and a zero byte. Code that treated it as C text would drop the
  // zero and fail the comparison below.
  const OVPlistData output = {'o', 'k', '\n', 0};
  ASSERT_TRUE(OVScriptResult(kScript, kConfig, output, -3).saveToURL(file_));
  std::shared_ptr<OVScriptResult> read = OVScriptResult::initFromURL(file_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->scriptUUID(), kScript);
  EXPECT_EQ(read->configUUID(), kConfig);
  EXPECT_EQ(read->scriptResult(), output);
  EXPECT_EQ(read->scriptResultCode(), -3);
  EXPECT_TRUE(console_.lines().empty());
}

TEST_F(OVScriptResultTest, BinaryFileWithAnExtraKeyLoadsAndNamesTheKey) {
  const OVPlistDictionary written = {{"scriptUUID", OVPlistValue(kScript)},
                                     {"configUUID", OVPlistValue(kConfig)},
                                     {"scriptResult", OVPlistValue(OVPlistData{'x'})},
                                     {"scriptResultCode", OVPlistValue(2)},
                                     {"runner", OVPlistValue("ovsr 2.1")}};
  ovTestWriteFile(file_, *ovu_propertyListBinaryData(OVPlistValue(written)));
  std::shared_ptr<OVScriptResult> read = OVScriptResult::initFromURL(file_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->scriptResultCode(), 2);
  EXPECT_EQ(read->scriptResult(), OVPlistData{'x'});
  EXPECT_EQ(console_.count("Info: no key exist: runner"), 1u);
  // This looser count matches the message for any key, so one hit in all means that none of the
  // four expected keys was reported.
  EXPECT_EQ(console_.count("no key exist"), 1u);
}

TEST_F(OVScriptResultTest, FileWithoutOutputHasNoResult) {
  const OVPlistDictionary written = {{"scriptUUID", OVPlistValue(kScript)},
                                     {"configUUID", OVPlistValue(kConfig)},
                                     {"scriptResultCode", OVPlistValue(0)}};
  ovTestWriteFile(file_, *ovu_propertyListBinaryData(OVPlistValue(written)));
  std::shared_ptr<OVScriptResult> read = OVScriptResult::initFromURL(file_);
  ASSERT_TRUE(read);
  // A missing output does not stop the load; it reads as no value.
  EXPECT_FALSE(read->scriptResult());
}

}  // namespace
