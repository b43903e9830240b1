/*
 * Exercises signed command files from creation to reading: inventory and install commands, and the
 * answers that report install results. Each command is a dictionary with a type, a payload and an
 * HMAC over both. Construction asks only for the type and signature keys, and the getters that
 * take settings check the signature before giving anything out. Most tests therefore make a valid
 * command, change or extend it, and look at what the getters still return. The fixture provisions
 * the key that signing and checking both need.
 */
#include "foundation/runner/OVWrappedCommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/crypto/OVDigest.h"
#include "foundation/runner/tests/RunnerTestValues.h"
#include "foundation/storage/OVBinaryPropertyList.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestSigningKey.h"

namespace fs = std::filesystem;

namespace {

// Writes the high four bits of each byte first, so 0xc0 becomes "c0". The result can be compared
// with a digest written as text.
std::string hex(const std::vector<uint8_t>& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : data) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

// The result is dereferenced unchecked, so the value passed must be one that can be written as a
// binary property list.
std::vector<uint8_t> binary(const OVPlistValue& value) {
  return bytes(*ovu_propertyListBinaryData(value));
}

class OVWrappedCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { ovTestProvisionSigningKey(home_, kKey); }

  const OVSettings& settings() { return home_.settings(); }

  // The dictionary of `command` with `change` applied, read back as a command.
  OVWrappedCommandPtr altered(const OVWrappedCommandPtr& command,
                              const std::function<void(OVPlistDictionary&)>& change) {
    // The change is made on a copy, so the same command can serve every case. Nothing is signed
    // again: the altered dictionary keeps its old signature unless `change` replaces it.
    OVPlistDictionary wrapper = command->wrapper();
    change(wrapper);
    return OVWrappedCommand::wrappedCommandWithPlist(wrapper);
  }

  OVTestHome home_;
  OVConsoleRecorder console_;
};

TEST_F(OVWrappedCommandTest, InventoryCommandIsSignedOverItsPayloadAndType) {
  // HMAC-SHA256 under the key of "inventory" followed by 02 00 00 00 00 00 00 00.
  const std::string expected = "c08e4a9acf142598bf8ce88e0d1051a1c7404ac59a455ea03bca08d8be1478bd";
  // The signed text is 17 bytes: nine for the word and eight for the type, lowest byte first. The
  // fixed digest ties down this byte order, which a test that only signs and checks with the same
  // code would not notice.
  auto computed = OVWrappedCommand::computeSignatureForCommand(2, bytes("inventory"), bytes(kKey));
  ASSERT_TRUE(computed);
  EXPECT_EQ(hex(*computed), expected);

  OVWrappedCommandPtr command = OVWrappedCommand::wrappedCommandInventory(settings());
  ASSERT_TRUE(command);
  fs::path file = home_.path() / "command_A1.plist";
  ASSERT_TRUE(command->saveWithPath(file));
  EXPECT_THAT(ovTestReadFile(file), ::testing::StartsWith("bplist00"));

  OVWrappedCommandPtr read = OVWrappedCommand::wrappedCommandWithPlistFile(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->getCommandType(settings()), 2u);
  EXPECT_EQ(read->getCommandData(settings()), bytes("inventory"));
  EXPECT_EQ(hex(*read->getSafeDataForKey("SHA256")), expected);
  // An inventory request carries no result, so this reads as false although its signature is
  // valid.
  EXPECT_FALSE(read->getCommandResult(settings()));
}

TEST_F(OVWrappedCommandTest, NothingPassesTheCheckUnlessEveryPartIsIntact) {
  OVWrappedCommandPtr command = OVWrappedCommand::wrappedCommandInventory(settings());
  ASSERT_TRUE(command);
  struct Case {
    const char* why;
    std::function<void(OVPlistDictionary&)> change;
  };
  const Case cases[] = {
      {"a payload byte flipped",
       [](OVPlistDictionary& w) { w.set("data", OVPlistValue(bytes("inventorz"))); }},
      {"another type", [](OVPlistDictionary& w) { w.set("type", OVPlistValue(3)); }},
      {"a signature byte flipped",
       [](OVPlistDictionary& w) {
         OVPlistData signature = *w.find("SHA256")->data();
         // Index 31 is the last byte of the 32-byte signature, so a comparison that stopped early
         // would miss this change.
         signature[31] ^= 0x01;
         w.set("SHA256", OVPlistValue(signature));
       }},
      {"a shortened signature",
       [](OVPlistDictionary& w) {
         OVPlistData signature = *w.find("SHA256")->data();
         // The 31 bytes left all match. A comparison over the shorter of the two lengths would
         // accept them, so the length has to be checked as well.
         signature.pop_back();
         w.set("SHA256", OVPlistValue(signature));
       }},
      {"no payload", [](OVPlistDictionary& w) { w.remove("data"); }},
      {"a signature that is text",
       [](OVPlistDictionary& w) { w.set("SHA256", OVPlistValue("c08e4a9a")); }},
  };
  for (const Case& c : cases) {
    OVWrappedCommandPtr changed = altered(command, c.change);
    // Every case leaves both the type and signature keys in place, so wrapping succeeds and the
    // refusals below come from the signature check.
    ASSERT_TRUE(changed) << c.why;
    EXPECT_FALSE(changed->validateSignature(bytes(kKey))) << c.why;
    EXPECT_FALSE(changed->getCommandData(settings())) << c.why;
    // Zero is what the getter returns on refusal. It can also be a type that was really read, so
    // zero alone does not prove that the check failed.
    EXPECT_EQ(changed->getCommandType(settings()), 0u) << c.why;
  }
  EXPECT_TRUE(console_.contains("fails its signature check"));

  // The same file under another key.
  ovTestProvisionSigningKey(home_, "another key 0001", "otherkey");
  // The command still holds the signature made under the first key. The key is looked up through
  // the settings at the time of the call, so an object made earlier is checked against the new
  // one.
  EXPECT_FALSE(command->getCommandData(settings()));
  // And no file at all when there is no key to sign with.
  home_.settings().commandSigningKeyOwner += 1;
  // The expected owner no longer matches that of the key file, so the key is not read even though
  // the file is there. Making a command and checking an existing one both fail.
  EXPECT_FALSE(OVWrappedCommand::wrappedCommandInventory(settings()));
  EXPECT_FALSE(command->validateSignature(settings()));
  EXPECT_TRUE(console_.contains("Could not read the command signing key"));
}

TEST_F(OVWrappedCommandTest, TypeThatIsNoNumberReadsAsZeroAndIsSignedAsZero) {
  // The text "2" is not converted to a number. The type reads as 0, and the signature below is
  // made for 0, so it holds; one made for type 2 would cover different bytes and fail.
  OVPlistDictionary wrapper{
      {"type", OVPlistValue("2")},
      {"data", OVPlistValue(bytes("inventory"))},
      {"SHA256", OVPlistValue(*OVWrappedCommand::computeSignatureForCommand(0, bytes("inventory"),
                                                                            bytes(kKey)))},
  };
  OVWrappedCommandPtr command = OVWrappedCommand::wrappedCommandWithPlist(wrapper);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->getSafeCommandType(), 0u);
  EXPECT_TRUE(command->validateSignature(bytes(kKey)));
  // This zero is the type as read, not a refusal, as the successful check just above shows.
  EXPECT_EQ(command->getCommandType(settings()), 0u);
}

TEST_F(OVWrappedCommandTest, InstallCommandIsResignedOverTheWholeListOnEveryAppend) {
  // A line a package, below Info: an install of many packages would flood the journal.
  const OVScopedLogLevel detail(OVLogLevelDetail);
  const std::vector<uint8_t> firstHash(32, 0xaa);
  const std::vector<uint8_t> secondHash(32, 0xbb);
  // A null command starts a new list. The second call passes `one` and gets back a new command
  // holding both packages.
  OVWrappedCommandPtr one = OVWrappedCommand::updateWrappedInstallCommand(
      nullptr, "/cache/alpha.ovp", "com.example.alpha", firstHash, settings());
  ASSERT_TRUE(one);
  OVWrappedCommandPtr two = OVWrappedCommand::updateWrappedInstallCommand(
      one, "/cache/beta.ovp", "com.example.beta", secondHash, settings());
  ASSERT_TRUE(two);
  // The hash of 32 bytes, each 0xbb, is logged as 64 letters b.
  EXPECT_TRUE(console_.contains("Detail: SHA256: " + std::string(64, 'b')));

  // One signature covers the two-element list.
  const std::vector<uint8_t>& data = *two->getSafeDataForKey("data");
  // Type 3 marks an install command. Signing the whole list means that removing, adding or
  // swapping a package breaks the signature.
  EXPECT_EQ(*two->getSafeDataForKey("SHA256"),
            *OVWrappedCommand::computeSignatureForCommand(3, data, bytes(kKey)));
  auto items = two->getAllInstallItems(settings());
  ASSERT_TRUE(items);
  // The size is asserted before the list is indexed, because a shorter one would make the lines
  // below read past its end. Packages come back in the order they were appended.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].ovpFilePath, "/cache/alpha.ovp");
  EXPECT_EQ((*items)[0].ovpFileBundleId, "com.example.alpha");
  EXPECT_EQ((*items)[0].ovpFileHash, firstHash);
  EXPECT_EQ((*items)[1].ovpFileBundleId, "com.example.beta");
  EXPECT_EQ((*items)[1].ovpFileHash, secondHash);

  // An existing command whose payload is no list cannot be extended.
  OVWrappedCommandPtr inventory = OVWrappedCommand::wrappedCommandInventory(settings());
  // The signature of this command is valid, so it is the payload, the plain word "inventory", that
  // stops the append.
  EXPECT_FALSE(
      OVWrappedCommand::updateWrappedInstallCommand(inventory, "/p", "b", firstHash, settings()));
  EXPECT_TRUE(console_.contains("Error deserializing install command"));
}

TEST_F(OVWrappedCommandTest, InstallResultsAreReadWhateverTheOverallResult) {
  OVWrappedCommandPtr answer =
      OVWrappedCommand::updateWrappedInstallResults(nullptr, true, "com.example.alpha", settings());
  // The previous answer goes in and its replacement comes out. Passing null here would start again
  // and lose the entry for the first package.
  answer =
      OVWrappedCommand::updateWrappedInstallResults(answer, false, "com.example.beta", settings());
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->getCommandResult(settings()));
  auto results = answer->getAllInstallItemsResults(settings());
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].ovpFileBundleId, "com.example.alpha");
  EXPECT_TRUE((*results)[0].result);
  EXPECT_EQ((*results)[1].ovpFileBundleId, "com.example.beta");
  EXPECT_FALSE((*results)[1].result);
}

TEST_F(OVWrappedCommandTest, PayloadListsMustBeNonEmptyArrays) {
  struct Case {
    const char* why;
    std::vector<uint8_t> data;
    size_t items;  // inventory items read, or npos when refused
  };
  // No real list can have this many items, so the value can stand for refusal in the same field as
  // a count.
  const size_t refused = std::string::npos;
  const Case cases[] = {
      {"not a property list", bytes("inventory"), refused},
      {"an empty list", binary(OVPlistArray{}), refused},
      {"a dictionary", binary(OVPlistDictionary{{"bundleid", "a"}}), refused},
      {"XML is read too",
       bytes(*ovu_propertyListXMLData(OVPlistArray{OVPlistDictionary{{"bundleid", "a"}}})), 1},
      // Elements that are not dictionaries are skipped; missing keys read as empty.
      {"mixed elements",
       binary(OVPlistArray{"stray", OVPlistDictionary{{"bundleid", "com.a"}, {"name", 7}}}), 1},
  };
  for (const Case& c : cases) {
    // A fresh error for each case keeps the domain set by an earlier refusal from satisfying the
    // check of a later one.
    OVError error;
    auto items = OVWrappedCommand::inventoryItemsFromData(c.data, &error);
    if (c.items == refused) {
      EXPECT_FALSE(items) << c.why;
      EXPECT_EQ(error.domain, kOVPropertyListErrorDomain) << c.why;
    } else {
      ASSERT_TRUE(items) << c.why;
      // The mixed list has two elements but gives one item, since the stray text is passed over.
      EXPECT_EQ(items->size(), c.items) << c.why;
    }
  }
  auto mixed = OVWrappedCommand::inventoryItemsFromData(
      binary(OVPlistArray{"stray", OVPlistDictionary{{"bundleid", "com.a"}, {"name", 7}}}));
  EXPECT_EQ((*mixed)[0].bundleID, "com.a");
  // The name was the number 7. A value of the wrong kind reads as empty text, and the item is
  // kept.
  EXPECT_EQ((*mixed)[0].name, "");

  // The fields are bundle identifier, version and name, in that order. All three are text, so
  // swapping them would compile; the checks of version and name below would catch it.
  auto inventory = OVWrappedCommand::dataForInventoryItems({{"com.a", "1.2", "App A"}});
  ASSERT_TRUE(inventory);
  auto read = OVWrappedCommand::inventoryItemsFromData(bytes(*inventory));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0].version, "1.2");
  EXPECT_EQ((*read)[0].name, "App A");
}

TEST_F(OVWrappedCommandTest, OnlyDictionariesWithTypeAndSignatureAreWrappedCommands) {
  EXPECT_FALSE(OVWrappedCommand::wrappedCommandWithPlistData(""));
  // The inner dictionary has both keys it needs, so this is refused only because an array
  // surrounds it.
  EXPECT_FALSE(OVWrappedCommand::wrappedCommandWithPlistData(
      *ovu_propertyListXMLData(OVPlistArray{OVPlistDictionary{{"type", 2}, {"SHA256", ""}}})));
  EXPECT_FALSE(OVWrappedCommand::wrappedCommandWithPlist({{"type", 2}, {"data", "x"}}));
  // A result file without payload is a wrapped command that never validates.
  OVWrappedCommandPtr bare = OVWrappedCommand::wrappedCommandWithPlist(
      {{"type", 2}, {"SHA256", OVPlistValue(OVPlistData(32))}});
  ASSERT_TRUE(bare);
  // The signature is 32 zero bytes, the right kind and length, but there is no payload for it to
  // cover.
  EXPECT_FALSE(bare->validateSignature(bytes(kKey)));

  EXPECT_FALSE(OVWrappedCommand::wrappedCommandWithPlistFile(home_.path() / "missing.plist"));
  EXPECT_TRUE(console_.contains("ERROR: reading file"));
}

TEST_F(OVWrappedCommandTest, SavingNeedsAnExistingFolder) {
  OVWrappedCommandPtr command = OVWrappedCommand::wrappedCommandInventory(settings());
  ASSERT_TRUE(command);
  EXPECT_FALSE(command->saveWithPath(home_.path() / "no-such-folder" / "command_A.plist"));
  // Saving does not create the missing parent folder, and the failed attempt leaves none behind.
  EXPECT_FALSE(fs::exists(home_.path() / "no-such-folder"));
}

TEST_F(OVWrappedCommandTest, FileDigestOfAPackageLogsAFileItCannotOpen) {
  ovTestWriteFile(home_.path() / "package.ovp", "package");
  // The package digest is a plain SHA-256 of the file's content. Unlike a command's signature, it
  // involves no key.
  EXPECT_EQ(OVWrappedCommand::computeSignatureOfFileAtPath(home_.path() / "package.ovp"),
            ovu_sha256OfFile(home_.path() / "package.ovp"));
  EXPECT_FALSE(OVWrappedCommand::computeSignatureOfFileAtPath(home_.path() / "missing"));
  EXPECT_TRUE(console_.contains("Unable to open file!"));
}

// The overall result of an install answer is true only while every package in it was
// installed: a later package's success never hides an earlier failure.
TEST_F(OVWrappedCommandTest, TheOverallInstallResultHoldsOnlyWhileEveryPackageWasInstalled) {
  struct Case {
    std::vector<bool> installed;
    bool overall;
  };
  const Case cases[] = {
      {{true}, true},
      {{false}, false},
      {{true, true, true}, true},
      {{false, true}, false},
      {{true, false, true}, false},
      {{true, true, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.installed));
    // The answer starts as null, so the first round creates it and later rounds extend it. For
    // {true, false, true} the overall result goes true, false, false: the last success does not
    // bring it back.
    OVWrappedCommandPtr answer;
    for (size_t i = 0; i < c.installed.size(); ++i) {
      answer = OVWrappedCommand::updateWrappedInstallResults(
          answer, c.installed[i], "com.example." + std::to_string(i), settings());
      ASSERT_TRUE(answer);
    }
    EXPECT_EQ(answer->getCommandResult(settings()), c.overall);
    auto results = answer->getAllInstallItemsResults(settings());
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), c.installed.size());
    // The entries keep their own results even when the overall one is false, so it stays possible
    // to tell which package failed.
    for (size_t i = 0; i < c.installed.size(); ++i) EXPECT_EQ((*results)[i].result, c.installed[i]);
  }
}

}  // namespace
