/*
 * Turns the configurations of one check-in answer into policy changes, a stored app store URL and
 * a status report. Removals go first, then the agent and script management settings are taken into
 * the shared policy and saved, then the other configurations are handled, and agent scripts come
 * last because they depend on the policy those steps leave behind. Each step adds its items to one
 * report local to the call, which is built at the end. The report locks itself, since script
 * results may come from other threads.
 */
#include "Beaconer/checkin/OVConfigurationHandler.h"

#include <algorithm>
#include <cctype>

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVURLParts.h"
#include "foundation/storage/OVSharedNames.h"
#include "foundation/storage/OVUserDefaults.h"
#include "protocol/configurations/ConfigurationsRoot.h"

namespace {}  // namespace

void OVConfigurationStatusReport::add(std::shared_ptr<const OVConfigurationStatusItem> item) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

std::shared_ptr<const ConfigurationStatusInformation> OVConfigurationStatusReport::build() const {
  // Held until the return, so that an add() from another thread cannot change the items while the
  // builder reads them.
  std::lock_guard lock(mutex_);
  if (items_.empty()) return nullptr;
  return ConfigurationStatusInformation::builder().setConfigurationStatusItemsArray(items_).build();
}

OVConfigurationHandler::OVConfigurationHandler(std::shared_ptr<OVCheckinPolicy> policy,
                                               const OVSettings& settings)
    : policy_(std::move(policy)), settings_(settings) {}

// Copies the envelope's identifying fields into the item next to the status. A missing error and
// an empty one give the same item.
std::shared_ptr<const OVConfigurationStatusItem> OVConfigurationHandler::ackForConfig(
    const Configuration& envelope, int32_t status, const std::optional<std::string>& error) {
  return OVConfigurationStatusItem::builder()
      .setIdentifier(envelope.identifier())
      .setUuid(envelope.uuid())
      .setName(envelope.name())
      .setPriority(envelope.priority())
      .setType(envelope.type())
      .setStatus(status)
      .setErrorLogMessage(error.value_or(""))
      .build();
}

std::shared_ptr<const ConfigurationStatusInformation>
OVConfigurationHandler::handleConfigurationFromResponse(const MacOSCheckinResponse& response,
                                                        bool /*force*/) {
  // Without a policy nothing is applied and no item is made, not even for configurations that
  // don't use the policy.
  if (!policy_) {
    OVLog::log(OVLogLevelError, "The checkin policy object was not created");
    return nullptr;
  }
  OVConfigurationStatusReport report;

  // Runs before the new parameters are taken in, so the UUIDs are compared with the script policy
  // held before this answer. A removal that matches no held script policy is still acknowledged.
  for (const std::shared_ptr<const Configuration>& removed : response.configurationsRemoved()) {
    if (policy_->scriptPolicyUUID() && removed->uuid() == *policy_->scriptPolicyUUID()) {
      policy_->removeScriptPolicy();
    }
    report.add(ackForConfig(*removed, kStatusRemoved, std::nullopt));
  }

  // The agent and the script management settings live in the one policy file, so one save
  // answers for both.
  policy_->setConfigurationParamsFromCheckinResponse(response);
  OVError saveError;
  const bool saved = policy_->save(&saveError);
  const int32_t policyStatus = saved ? kStatusApplied : kStatusFailed;
  const std::optional<std::string> policyText =
      saved ? std::nullopt : std::optional<std::string>(saveError.description);
  if (response.hasMacOsagentConfiguration()) {
    report.add(ackForConfig(*response.macOsagentConfiguration(), policyStatus, policyText));
  }
  if (response.hasScriptManagementConfiguration()) {
    report.add(ackForConfig(*response.scriptManagementConfiguration(), policyStatus, policyText));
  }

  handleOtherConfigurationsFromCheckinResponse(response, report);

  // Read after the removals and the new parameters, so the decision follows the policy as this
  // answer leaves it. A missing certificate and an empty one both count as no script policy.
  if (const OVPlistData* certificate = policy_->scriptSigningCert();
      certificate && !certificate->empty()) {
    // The step gets a reference to a local report, so it must finish adding before it returns;
    // build() below takes what is there by then.
    if (agentScriptStep_) agentScriptStep_(response, report);
  } else {
    OVLog::log(OVLogLevelError, "No script policy is found");
    // Acknowledged as failed, so that the server sends them again once a policy is in force
    // rather than taking them as held.
    for (const std::shared_ptr<const Configuration>& envelope :
         response.agentScriptConfiguration()) {
      report.add(ackForConfig(*envelope, kStatusFailed, "No script policy is found"));
    }
  }
  return report.build();
}

void OVConfigurationHandler::handleOtherConfigurationsFromCheckinResponse(
    const MacOSCheckinResponse& response, OVConfigurationStatusReport& report) {
  for (const std::shared_ptr<const Configuration>& envelope : response.otherConfigurations()) {
    if (envelope->type() != kConfigurationTypeClientServices) {
      report.add(ackForConfig(*envelope, kStatusFailed,
                              "There is no handler for such type of configuration"));
    } else if (!envelope->hasExtension(ClientServicesConfiguration::configuration())) {
      report.add(ackForConfig(*envelope, kStatusFailed,
                              "The client services configuration extension doesn't exist"));
    } else {
      report.add(applyClientServices(*envelope));
    }
  }
}

std::shared_ptr<const OVConfigurationStatusItem> OVConfigurationHandler::applyClientServices(
    const Configuration& envelope) {
  // Relies on the caller having checked that the extension is present.
  const auto services = envelope.getExtension(ClientServicesConfiguration::configuration());
  // The first web app store service decides the status. With services of another type, store A and
  // store B, the first is skipped, A is checked and saved, and B is never looked at.
  for (const auto& service : services->clientServices()) {
    if (service->type() != kClientServiceTypeWebAppStore) continue;
    // Tidewell opens the store page in its web view, which shows https pages only.
    if (!ovu_isHTTPSURL(service->url())) {
      OVLog::log(OVLogLevelError, "The web app store url is not an https URL: %@", service->url());
      return ackForConfig(envelope, kStatusFailed, "The web app store url is not an https URL");
    }
    OVLog::log(OVLogLevelDebug,
               "handleOtherConfigurationsFromCheckinResponse: save app store URL: %@",
               service->url());
    OVError error;
    if (!OVUserDefaults::standardUserDefaults(settings_).setObject(kOVAppStorePageURLKey,
                                                                   service->url(), &error)) {
      return ackForConfig(envelope, kStatusFailed, error.description);
    }
    return ackForConfig(envelope, kStatusApplied, "");
  }
  // Reached when the list is empty or holds no web app store service.
  return ackForConfig(envelope, kStatusFailed, "The web app store url");
}
