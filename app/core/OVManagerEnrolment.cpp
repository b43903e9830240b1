#include "app/core/OVManagerEnrolment.h"

OVWizardEnrolmentFactory OVManagerEnrolment::factory(
    std::shared_ptr<const OVDevice> device, const OVSettings& settings,
    std::function<OVMutualAuthRegistrationManager::Environment()> makeEnvironment) {
  return [device, settings,
          makeEnvironment](std::weak_ptr<OVMutualAuthRegistrationManagerClient> client) {
    return std::make_shared<OVManagerEnrolment>(OVMutualAuthRegistrationManager::initWithDelegate(
        std::move(client), device, settings, makeEnvironment()));
  };
}

std::pair<std::optional<std::string>, std::optional<std::string>> OVManagerEnrolment::tosInfo()
    const {
  std::pair<std::optional<std::string>, std::optional<std::string>> info;
  manager_->fetchTosInfo(
      [&info](const std::optional<std::string>& url, const std::optional<std::string>& token) {
        info = {url, token};
      });
  return info;
}
