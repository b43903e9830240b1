#pragma once

#include <chrono>
#include <memory>

#include "Beaconer/checkin/OVCheckinPolicy.h"
#include "Beaconer/checkin/OVConfigurationHandler.h"
#include "Beaconer/checkin/OVScriptConfigs.h"
#include "foundation/base/OVSettings.h"
#include "foundation/net/OVTransport.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/macos/MacosRoot.h"

// The check-in engine's side of agent scripts: registers the scripts of agent-script
// configurations in the registry and downloads them over the check-in session, so that the
// runner finds their wrapped script files. Owned by the check-in manager, whose session and
// policy outlive it.
class OVScriptManager {
 public:
  // How long the configuration handling waits for a batch of downloads in all. The session's
  // idle time-out ends a stalled download; this ends one that trickles.
  static constexpr std::chrono::minutes kDefaultDownloadLimit{10};

  using Completion =
      std::function<void(const Configuration& configuration, const std::optional<OVError>& error)>;

  // Loads the registry; when its file was damaged, the policy asks the server for every
  // configuration again. `settings` outlive the manager.
  OVScriptManager(OVTransport& session, std::shared_ptr<OVCheckinPolicy> policy,
                  const OVSettings& settings);

  // Registers `script` under `configuration` and downloads it; `completion` runs exactly once
  // (at once when the script has no usable URL, else on the session's delegate queue). Gives
  // the entry that downloads.
  std::shared_ptr<OVScriptInfo> addScript(const Script& script,
                                          std::shared_ptr<const Configuration> configuration,
                                          Completion completion);

  // Hands every script of the answer's agent-script configurations over, adds one status item
  // per script to `report`, and returns once every script has reported or the download limit
  // has passed (the downloads still running then are abandoned and reported as failed).
  void downloadAvailableScripts(OVConfigurationStatusReport& report,
                                const MacOSCheckinResponse& response);

  // Writes the registry; a failure is logged at level Error, and registrySaved() stays false
  // until a later save succeeds.
  [[nodiscard]] bool save(OVError* error = nullptr);
  // False once a save of the registry failed, until one succeeds: scripts the device took in
  // are then missing from scripts.plist, and no check-in hash may say it holds them.
  bool registrySaved() const { return registrySaved_; }

  OVScriptConfigs& scriptConfigs() { return *scriptConfigs_; }

  std::chrono::nanoseconds downloadLimit() const { return downloadLimit_; }
  void setDownloadLimit(std::chrono::nanoseconds limit) { downloadLimit_ = limit; }

 private:
  OVTransport& session_;
  std::shared_ptr<OVCheckinPolicy> policy_;
  const OVSettings& settings_;
  std::shared_ptr<OVScriptConfigs> scriptConfigs_;
  std::chrono::nanoseconds downloadLimit_ = kDefaultDownloadLimit;
  bool registrySaved_ = true;
};
