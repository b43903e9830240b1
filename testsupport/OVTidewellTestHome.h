#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVSettingsFile.h"
#include "testsupport/OVTestHome.h"

// Readies `home` for the built Tidewell in `programs` as a new user has it (nothing enrolled):
// its settings allow that install folder and give job control and URL opening to /bin/true, and
// a private runtime folder <home>/run is made, which it returns.
inline std::filesystem::path ovTestReadyTidewellHome(OVTestHome& home,
                                                     const std::filesystem::path& programs) {
  namespace fs = std::filesystem;
  const fs::path settingsFile = ovu_settingsFileURL(home.settings());
  fs::create_directories(settingsFile.parent_path());
  EXPECT_TRUE(ovu_writePropertyList(
      settingsFile,
      OVPlistValue(OVPlistDictionary{{"appInstallFolders", OVPlistArray{programs.string()}},
                                     {"jobControlCommand", OVPlistArray{"/bin/true"}},
                                     {"urlOpenerCommand", OVPlistArray{"/bin/true"}}})));
  const fs::path runtime = home.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  return runtime;
}
