/*
 * Sets up a temporary home on disk so that separately launched programs find a whole device there,
 * and runs them in it. The constructor prepares the keys, the local server and the settings file;
 * after that the programs learn about the home through environment() and that file. Results come
 * back through files below the home: console output, the job file and the record of job control
 * calls. A typical run queues answers on server(), launches Beaconer and then reads those files.
 */
#include "testsupport/BeaconerHome.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/jobs/OVJobNames.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVSettingsFile.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/OVTestSigningKey.h"

namespace {

// The constructor hands this path to the recorder and jobControlCalls() reads it back, so both
// take it from here.
std::filesystem::path jobControlRecord(const std::filesystem::path& home) {
  return home / "job-control-calls.txt";
}

}  // namespace

// The initializers depend on the members' declaration order: pki_ needs the home's folder and
// server_ needs a credential from pki_. An empty serverIdentity converts to false and selects
// pki_.server(). The absolute path keeps working in the job file and in a launch whatever the
// current folder is.
BeaconerHome::BeaconerHome(std::filesystem::path beaconer, Device device,
                           const ServerIdentity& serverIdentity)
    : beaconer_(std::filesystem::absolute(std::move(beaconer))),
      pki_(home_.path() / "pki"),
      server_(pki_, serverIdentity ? serverIdentity(pki_) : pki_.server()) {
  if (!std::filesystem::exists(beaconer_)) {
    throw std::runtime_error("BeaconerHome: no program at " + beaconer_.string());
  }
  if (device == Device::Enrolled) {
    ovTestProvisionDevice(settings(), pki_, server_.checkinURL(), "device-under-test",
                          server_.scriptResultsURL());
  } else {
    // Enrolling against the server later still needs its CA, so it is set even without a
    // provisioned device.
    settings().caBundle = pki_.serverCA();
  }
  // The key comes before the settings file, which copies the key's path and owner from settings().
  ovTestProvisionSigningKey(home_, "beaconer-home-key");

  const std::filesystem::path file = settingsFile();
  OVError error;
  // The file is written only once its folder exists; a failure of either step ends in the same
  // exception.
  if (!ovu_createDirectory(file.parent_path(), kOVPrivateFolderMode, &error) ||
      !ovu_writePropertyList(
          file,
          OVPlistValue(OVPlistDictionary{
              {"caBundle", pki_.serverCA().string()},
              {"jobControlCommand",
               OVPlistArray{OV_JOB_CONTROL_RECORDER, jobControlRecord(path()).string()}},
              {"commandSigningKeyFile", settings().commandSigningKeyFile.string()},
              {"commandSigningKeyOwner", static_cast<int64_t>(settings().commandSigningKeyOwner)}}),
          kOVPrivateFileMode, &error)) {
    throw std::runtime_error("BeaconerHome: settings file: " + ovu_errorText(error));
  }
}

std::filesystem::path BeaconerHome::logFile() const {
  return dataFolder() /
         (ovu_userName() == "root" ? "ovlog_beaconer_root.txt" : "ovlog_beaconer.txt");
}

std::filesystem::path BeaconerHome::settingsFile() const {
  return ovu_settingsFileURL(home_.settings());
}

std::vector<std::string> BeaconerHome::environment() const {
  std::vector<std::string> environment = {"HOME=" + path().string(), "PATH=/usr/bin:/bin",
                                          "LANG=C.UTF-8"};
  // Without an address the variable is left out entirely instead of being set to an empty text.
  if (!sessionBus_.empty()) environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + sessionBus_);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  // Extra entries go last and are not merged: a second PATH entry would stand beside the first,
  // not replace it.
  environment.insert(environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
  return environment;
}

void BeaconerHome::installBeaconerJob(int startInterval, bool runAtLoad) {
  const OVSettings& programSettings = home_.settings();
  OVPlistDictionary job{
      {"Label", kOVBeaconerJobLabel},
      {"Program", beaconer_.string()},
      {"RunAtLoad", runAtLoad},
      {"StartInterval", startInterval},
      {"QueueDirectories",
       OVPlistArray{getScriptsOutputDirectoryURL(programSettings, "user", std::nullopt).string(),
                    getScriptsOutputDirectoryURL(programSettings, "root", std::nullopt).string()}}};
  const std::filesystem::path file = beaconerJobFile();
  OVError error;
  if (!ovu_createDirectory(file.parent_path(), kOVPrivateFolderMode, &error) ||
      !ovu_writePropertyList(file, OVPlistValue(job), 0644, &error)) {
    throw std::runtime_error("BeaconerHome: job file: " + ovu_errorText(error));
  }
}

std::filesystem::path BeaconerHome::beaconerJobFile() const {
  return ovu_beaconerJobFile(home_.settings());
}

std::optional<OVPlistDictionary> BeaconerHome::beaconerJob() const {
  return ovu_readPropertyListDictionary(beaconerJobFile());
}

bool BeaconerHome::takeTheServersConfiguration() {
  installBeaconerJob();
  // The answer is queued before the launch because launchBeaconer() returns only after the program
  // has ended or was killed.
  server().enqueueCheckin(*MacOSCheckinResponse::builder()
                               .setStatus(kOVResponseStatusSuccess)
                               .setCheckinHash("configured")
                               .setMacOsagentConfiguration(CheckinAnswers::agent("agent", 15))
                               .build());
  // A launch that runs out of time keeps exit status -1 and so counts as failed too.
  return launchBeaconer().exitStatus == 0 && server().scriptedAnswersLeft() == 0;
}

ChildProgram::Result BeaconerHome::launchBeaconer(std::chrono::milliseconds limit) {
  return ChildProgram::run({beaconer_.string()}, environment(), consoleFile(), limit);
}

std::unique_ptr<ChildProgram> BeaconerHome::startBeaconer() {
  return std::make_unique<ChildProgram>(std::vector<std::string>{beaconer_.string()}, environment(),
                                        consoleFile());
}

ChildProgram::Result BeaconerHome::runRunnerDouble(const std::vector<std::string>& options) {
  // The Info.plist beside Beaconer names the client, and so the application data folder.
  std::vector<std::string> arguments{OV_RUNNER_DOUBLE_PROGRAM, "--bundle-folder",
                                     beaconer_.parent_path().string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return ChildProgram::run(arguments, environment(), runnerConsoleFile(), std::chrono::seconds(60));
}

// Without a record file the stream does not open and the list is empty, so having no calls is not
// an error.
std::vector<std::string> BeaconerHome::jobControlCalls() const {
  std::vector<std::string> calls;
  std::ifstream record(jobControlRecord(path()));
  for (std::string line; std::getline(record, line);) calls.push_back(line);
  return calls;
}
