#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"
#include "testsupport/ChildProgram.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/TestPKI.h"

// A device enrolled with a local management server in a temporary home, for running the built
// Beaconer as the job control runs it: as a program of its own whose HOME is that home, which
// finds everything through its default settings and the user's settings file there. The settings
// file points it at the test PKI's server CA and at a job control that only records its calls
// (see JobControlRecorder), so that nothing reaches the user's own session.
//
// The home also holds a command signing key of its own, named by the settings file, so that
// Beaconer and the runner double started in it sign and check the same files.
//
// Everything lives below the home and goes with it; a Beaconer still running dies with the
// thread that started it.
class BeaconerHome {
 public:
  // Whether the home starts with an enrolled device (provisioned the short way, see
  // DeviceProvisioning.h) or with none, for a caller that enrols it against the server.
  enum class Device { Enrolled, NotEnrolled };

  // The certificate the management server presents, chosen from the home's PKI.
  using ServerIdentity = std::function<TestPKI::Credential(const TestPKI&)>;

  // `beaconer` is the built program; the Info.plist beside it names the client. The server
  // presents the PKI's server certificate unless `serverIdentity` chooses another.
  explicit BeaconerHome(std::filesystem::path beaconer, Device device = Device::Enrolled,
                        const ServerIdentity& serverIdentity = nullptr);
  BeaconerHome(const BeaconerHome&) = delete;
  BeaconerHome& operator=(const BeaconerHome&) = delete;

  const std::filesystem::path& path() const { return home_.path(); }
  const std::filesystem::path& beaconer() const { return beaconer_; }
  // The settings the programs compute in this home.
  OVSettings& settings() { return home_.settings(); }
  const OVSettings& settings() const { return home_.settings(); }
  std::filesystem::path dataFolder() const { return home_.dataFolder(); }
  ManagementServer& server() { return server_; }
  const ManagementServer& server() const { return server_; }
  TestPKI& pki() { return pki_; }

  // The environment of the programs: this home, a plain PATH, the session bus when one was
  // given, and the sanitizers' options of the caller, so that a sanitizer report fails the
  // program as it fails a test.
  std::vector<std::string> environment() const;
  // The programs' session bus (a private one); without it they have none.
  void setSessionBusAddress(std::string address) { sessionBus_ = std::move(address); }
  // One more variable ("NAME=value") in the programs' environment.
  void addEnvironment(std::string entry) { extraEnvironment_.push_back(std::move(entry)); }

  // Runs the runner double once in this home with `options`; its output goes to
  // runnerConsoleFile().
  ChildProgram::Result runRunnerDouble(const std::vector<std::string>& options = {});
  std::filesystem::path runnerConsoleFile() const { return path() / "runner-console.txt"; }

  // Installs Beaconer's job as Tidewell does: label, the program, "RunAtLoad", "StartInterval"
  // and the two runner output folders as "QueueDirectories".
  void installBeaconerJob(int startInterval = 1800, bool runAtLoad = true);
  std::filesystem::path beaconerJobFile() const;
  std::optional<OVPlistDictionary> beaconerJob() const;

  // Runs Beaconer once, as a launch by the job control; its console goes to consoleFile().
  ChildProgram::Result launchBeaconer(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Starts the same launch without waiting for it, for a caller that stops it on its way.
  std::unique_ptr<ChildProgram> startBeaconer();
  // Installs the job and has a first launch take the server's configuration, a sync interval of
  // 15 minutes, so that every later launch that is not forced finds nothing due. False when that
  // launch failed or did not ask for the answer.
  bool takeTheServersConfiguration();

  std::filesystem::path consoleFile() const { return path() / "beaconer-console.txt"; }
  // Beaconer's log file, named as the logger names it for the user running the tests.
  std::filesystem::path logFile() const;
  std::filesystem::path settingsFile() const;
  // The job control calls Beaconer made, one line each ("daemon-reload", "enable --now --no-block
  // ...").
  std::vector<std::string> jobControlCalls() const;

 private:
  OVTestHome home_;
  std::filesystem::path beaconer_;
  TestPKI pki_;
  ManagementServer server_;
  std::string sessionBus_;
  std::vector<std::string> extraEnvironment_;
};
