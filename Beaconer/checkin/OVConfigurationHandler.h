#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVCheckinPolicy.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/base/OVSettings.h"
#include "protocol/macos/MacosRoot.h"

using OVConfigurationStatusItem = ConfigurationStatusInformation_ConfigurationStatusItem;

// The status report under construction for one answer's configurations. Items may arrive from
// several threads (script downloads call back on the session's queue).
class OVConfigurationStatusReport {
 public:
  void add(std::shared_ptr<const OVConfigurationStatusItem> item);
  // The report, or null when it holds no item.
  std::shared_ptr<const ConfigurationStatusInformation> build() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const OVConfigurationStatusItem>> items_;
};

// Applies what Beaconer understands of the configurations of a check-in answer and reports a
// status for every configuration it was sent: applied (2), removal acknowledged (4) or not
// applied (7, with the reason).
class OVConfigurationHandler {
 public:
  static constexpr int32_t kStatusApplied = kOVConfigurationStatusApplied;
  static constexpr int32_t kStatusRemoved = kOVConfigurationStatusRemoved;
  static constexpr int32_t kStatusFailed = kOVConfigurationStatusFailed;

  static constexpr int32_t kConfigurationTypeClientServices = kOVConfigurationTypeClientServices;
  static constexpr int32_t kClientServiceTypeWebAppStore = kOVClientServiceTypeWebAppStore;

  // Hands the agent-script configurations of an answer to the script manager while a script
  // policy is in force, adding one item per script to the report; returns once every script
  // has reported.
  using AgentScriptStep =
      std::function<void(const MacOSCheckinResponse& response, OVConfigurationStatusReport&)>;

  // `settings` outlive the handler.
  OVConfigurationHandler(std::shared_ptr<OVCheckinPolicy> policy, const OVSettings& settings);

  // Applies the answer's configurations, saves the policy, and gives the status report for the
  // next request, or null when no configuration needs a status. `force` is not used.
  std::shared_ptr<const ConfigurationStatusInformation> handleConfigurationFromResponse(
      const MacOSCheckinResponse& response, bool force);

  // Adds one item per configuration of the answer's "other configurations": only the client
  // services configuration is understood.
  void handleOtherConfigurationsFromCheckinResponse(const MacOSCheckinResponse& response,
                                                    OVConfigurationStatusReport& report);

  // The status item of `envelope`; its error text is "" when there is none.
  static std::shared_ptr<const OVConfigurationStatusItem> ackForConfig(
      const Configuration& envelope, int32_t status, const std::optional<std::string>& error);

  void setAgentScriptStep(AgentScriptStep step) { agentScriptStep_ = std::move(step); }

 private:
  std::shared_ptr<const OVConfigurationStatusItem> applyClientServices(
      const Configuration& envelope);

  std::shared_ptr<OVCheckinPolicy> policy_;
  const OVSettings& settings_;
  AgentScriptStep agentScriptStep_;
};
