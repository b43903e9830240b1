#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/jobs/OVJobNames.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVTestHome.h"

// Installs the privileged runner's job in a test home as Tidewell does once the runner is
// there: its job file, which the runner double stands in for.
inline void ovTestInstallRunnerJob(const OVSettings& settings) {
  const std::filesystem::path job = ovu_runnerJobFile(settings);
  std::filesystem::create_directories(job.parent_path());
  (void)ovu_writePropertyList(
      job, OVPlistValue(OVPlistDictionary{{"Label", ovu_runnerJobLabel("root")}}), 0644);
}

// Provisions the privileged runner's installation in a test home as an administrator would:
// a command signing key only owned by the user running the test (a file that only its owner
// may write, named by the home's settings), and the runner's job.
inline void ovTestProvisionSigningKey(OVTestHome& home, const std::string& key,
                                      const std::string& fileName = "certkey") {
  OVSettings& settings = home.settings();
  settings.commandSigningKeyFile = home.path() / fileName;
  settings.commandSigningKeyOwner = ::geteuid();
  ovTestWriteFile(settings.commandSigningKeyFile, key);
  ::chmod(settings.commandSigningKeyFile.c_str(), 0600);
  ovTestInstallRunnerJob(settings);
}
