/*
 * Writes a wrapped script to property list bytes and reads it back, then tries dictionaries with a
 * key missing or a value of the wrong kind. A missing key refuses the whole file, while a wrong
 * kind only makes the matching getter return null. Callers must therefore check each getter as
 * well as the object.
 */
#include "foundation/runner/OVWrappedScript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/runner/tests/RunnerTestValues.h"
#include "foundation/storage/OVBinaryPropertyList.h"

namespace {

std::string binary(const OVPlistDictionary& dictionary) {
  return *ovu_propertyListBinaryData(OVPlistValue(dictionary));
}

TEST(OVWrappedScript, KeepsTheSignedPayloadWholeThroughTheFile) {
  // Zero bytes in the middle and at the end, and 0xFF, would not survive being handled as C text
  // or as UTF-8.
  const std::vector<uint8_t> signedScript = {0x30, 0x82, 0x00, 0x01, 0xFF, 0x00};
  std::optional<std::string> data =
      OVWrappedScript::wrappedScriptWithScript(signedScript, kConfig, kScript)->plistData();
  ASSERT_TRUE(data);
  EXPECT_THAT(*data, ::testing::StartsWith("bplist00"));

  OVWrappedScriptPtr read = OVWrappedScript::wrappedScriptWithPlist(*data);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read->getConfigUUID(), kConfig);
  EXPECT_EQ(*read->getScriptUUID(), kScript);
  EXPECT_EQ(*read->getScript(), signedScript);
}

TEST(OVWrappedScript, NeedsAllThreeKeysAndReadsOnlyTheirKinds) {
  const OVPlistDictionary full = {{"configUUID", OVPlistValue(kConfig)},
                                  {"scriptUUID", OVPlistValue(kScript)},
                                  {"scriptContent", OVPlistValue(OVPlistData{1, 2, 3})}};
  for (const char* missing : {"configUUID", "scriptUUID", "scriptContent"}) {
    // Each round starts from a full copy, so exactly one key is absent.
    OVPlistDictionary partial = full;
    partial.remove(missing);
    EXPECT_FALSE(OVWrappedScript::wrappedScriptWithPlist(binary(partial))) << missing;
  }
  EXPECT_FALSE(OVWrappedScript::wrappedScriptWithPlist("not a property list"));
  // The dictionary inside is complete; the array around it is the reason for the refusal.
  EXPECT_FALSE(OVWrappedScript::wrappedScriptWithPlist(
      *ovu_propertyListBinaryData(OVPlistValue(OVPlistArray{OVPlistValue(full)}))));

  // Keys of the wrong kind still make a wrapped script, whose getters give nothing.
  const OVPlistDictionary mistyped = {{"configUUID", OVPlistValue(OVPlistData{1})},
                                      {"scriptUUID", OVPlistValue(7)},
                                      {"scriptContent", OVPlistValue("text")}};
  OVWrappedScriptPtr read = OVWrappedScript::wrappedScriptWithPlist(binary(mistyped));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->getConfigUUID(), nullptr);
  EXPECT_EQ(read->getScriptUUID(), nullptr);
  EXPECT_EQ(read->getScript(), nullptr);
}

}  // namespace
