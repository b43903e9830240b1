/*
 * Derives the names of the two launch jobs: the runner's label from its mode, and both job file
 * paths from one helper that joins the launch agents folder, the name and the shared suffix.
 */
#include "foundation/jobs/OVJobNames.h"

#include "foundation/base/OVStoredFileNames.h"

namespace {

std::filesystem::path jobFile(const OVSettings& settings, const char* name) {
  if (settings.launchAgentsFolder.empty()) return {};
  return settings.launchAgentsFolder / (std::string(name) + std::string(kOVJobFile.after));
}

}  // namespace

std::string ovu_runnerJobLabel(const std::string& mode) { return kOVRunnerJobLabelPrefix + mode; }

std::filesystem::path ovu_beaconerJobFile(const OVSettings& settings) {
  return jobFile(settings, kOVBeaconerJobLabel);
}

std::filesystem::path ovu_runnerJobFile(const OVSettings& settings) {
  return jobFile(settings, kOVRunnerJobName);
}
