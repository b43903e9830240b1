/*
 * Checks how identifiers become runner file names and how a command identifier is read back from a
 * path. Building and reading keep the same rule, so a name that could not have been built gives no
 * identifier.
 */
#include "foundation/runner/OVRunnerFileNames.h"

#include <gtest/gtest.h>

namespace {

TEST(OVRunnerFileNames, CommandFileNamesCarryOnlyPlainIdentifiers) {
  EXPECT_EQ(ovu_wrappedCommandFileName("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
            "command_6F9619FF-8B86-D011-B42D-00C04FC964FF.plist");
  for (const char* unsafe : {"", "..", "a/b", "a_b", "x.plist", "a b", "../../etc/passwd"}) {
    EXPECT_FALSE(ovu_wrappedCommandFileName(unsafe)) << unsafe;
  }
  EXPECT_FALSE(ovu_wrappedCommandFileName(std::string(129, 'a')));
}

TEST(OVRunnerFileNames, IdentifierIsReadBackFromCommandFileNamesOnly) {
  struct Case {
    const char* path;
    std::optional<std::string> identifier;
  };
  // Neither the folder nor a missing extension matters, but "A_B" is refused here just as "a_b" is
  // when a name is built.
  const Case cases[] = {
      {"/out/command_ABC-1.plist", "ABC-1"},   {"/out/sub/command_ABC", "ABC"},
      {"/out/result_ABC.plist", std::nullopt}, {"/out/command_A_B.plist", std::nullopt},
      {"/out/command.plist", std::nullopt},    {"/out/command_.plist", std::nullopt},
      {"/out/updateCert.plist", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ovu_commandUuidFromFileName(c.path), c.identifier) << c.path;
  }
}

TEST(OVRunnerFileNames, ScriptFileNamesCarryOnlyWellFormedUUIDs) {
  EXPECT_EQ(ovu_wrappedScriptFileName("5a4b3c2d-1E0F-4A9B-8C7D-6E5F4A3B2C1D"),
            "5a4b3c2d-1E0F-4A9B-8C7D-6E5F4A3B2C1D.plist");
  // The entry ending in G and the one lacking its first dash both have 36 characters, like a real
  // UUID, so a length check alone would accept them.
  for (const char* unsafe :
       {"", "..", "../5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1", "5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1G",
        "5A4B3C2D1E0F-4A9B-8C7D-6E5F4A3B2C1D0", "5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D/",
        "script"}) {
    EXPECT_FALSE(ovu_wrappedScriptFileName(unsafe)) << unsafe;
  }
}

}  // namespace
