#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/macos/MacosRoot.h"

// Check-in answers and configuration envelopes as a management server sends them, for the
// scripts of the tests and the demo.
struct CheckinAnswers {
  // Status 1 with an idle command.
  static std::shared_ptr<const MacOSCheckinResponse> idle(const std::string& hash);
  // Status 1 with a command of `type`.
  static std::shared_ptr<const MacOSCheckinResponse> command(int32_t type, const std::string& uuid,
                                                             const std::string& hash);
  // One package of an install command: the App's identifier, name and URL, and the digest.
  struct InstallApp {
    std::string bundleID;
    std::string version;
    std::string name;
    std::string url;
    std::string signature;
  };
  // Status 1 with an install command (type 20) for `apps`.
  static std::shared_ptr<const MacOSCheckinResponse> install(const std::string& uuid,
                                                             const std::string& hash,
                                                             const std::vector<InstallApp>& apps);

  // `status` with the server's error messages and nothing else.
  static std::shared_ptr<const MacOSCheckinResponse> status(
      int32_t status, const std::string& hash, const std::vector<std::string>& messages = {});

  // An envelope without payload.
  static std::shared_ptr<const Configuration> envelope(const std::string& uuid, int32_t type,
                                                       const std::string& name = "configuration");
  // The agent configuration (extension 126) with `syncInterval` minutes.
  static std::shared_ptr<const Configuration> agent(const std::string& uuid, int32_t syncInterval);
  // The script management configuration (extension 127) with `certificate`.
  static std::shared_ptr<const Configuration> scriptManagement(const std::string& uuid,
                                                               const std::string& certificate,
                                                               int32_t maxResultsSize = 1024,
                                                               int32_t maxRunTime = 60);
  // One script of an agent-script configuration: its UUID, the URL of its payload and the
  // payload's key (Base64).
  struct ScriptDescriptor {
    std::string uuid;
    std::string url;
    std::string key;
  };
  // An agent-script configuration (extension 128) named `name` holding `scripts`.
  static std::shared_ptr<const Configuration> agentScripts(
      const std::string& uuid, const std::vector<ScriptDescriptor>& scripts,
      const std::string& name = "Scripts");

  // A client services configuration (type 15, extension 112) with services of (type, url).
  static std::shared_ptr<const Configuration> clientServices(
      const std::string& uuid, const std::vector<std::pair<int32_t, std::string>>& services);
};
