#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testsupport/OVTestHome.h"

// Provisions a command signing key in a test home as an administrator would, only owned by the
// user running the test: a file that only its owner may write, named by the home's settings.
inline void ovTestProvisionSigningKey(OVTestHome& home, const std::string& key,
                                      const std::string& fileName = "certkey") {
  OVSettings& settings = home.settings();
  settings.commandSigningKeyFile = home.path() / fileName;
  settings.commandSigningKeyOwner = ::geteuid();
  ovTestWriteFile(settings.commandSigningKeyFile, key);
  ::chmod(settings.commandSigningKeyFile.c_str(), 0600);
}
