/*
 * Builds the wizard's enrolments: the returned factory keeps the device, the settings and the
 * environment maker, and each call wraps a new manager with an environment made for it.
 */
#include "app/core/OVManagerEnrolment.h"

#include "foundation/crypto/OVCryptoAlgorithms.h"

OVWizardEnrolmentFactory OVManagerEnrolment::factory(
    std::shared_ptr<const OVDevice> device, const OVSettings& settings,
    std::function<OVMutualAuthRegistrationManager::Environment()> makeEnvironment) {
  return [device, settings,
          makeEnvironment](std::weak_ptr<OVMutualAuthRegistrationManagerClient> client) {
    std::shared_ptr<OVMutualAuthRegistrationManager> manager =
        OVMutualAuthRegistrationManager::initWithDelegate(std::move(client), device, settings,
                                                          makeEnvironment());
    // Passed as a function, not called here, so building an enrolment does not itself register the
    // algorithms.
    if (manager) manager->setFirstRequestPreparation(ovu_registerCryptoAlgorithmsOnce);
    return std::make_shared<OVManagerEnrolment>(std::move(manager));
  };
}

std::pair<std::optional<std::string>, std::optional<std::string>> OVManagerEnrolment::tosInfo()
    const {
  std::pair<std::optional<std::string>, std::optional<std::string>> info;
  // The callback fills a local by reference, so it has to run before fetchTosInfo returns; if it
  // is not called, both texts stay missing.
  manager_->fetchTosInfo(
      [&info](const std::optional<std::string>& url, const std::optional<std::string>& token) {
        info = {url, token};
      });
  return info;
}
