#pragma once

#include <functional>
#include <memory>

#include "app/core/OVWizardPorts.h"
#include "enrolment/OVMutualAuthRegistrationManager.h"
#include "foundation/base/OVSettings.h"
#include "foundation/device/OVDevice.h"

// The wizard's enrolment carried by the enrolment manager.
class OVManagerEnrolment : public OVWizardEnrolment {
 public:
  // Makes a manager for each enrolment the wizard starts; `makeEnvironment` gives each its own
  // executor and steps, so that a dropped manager's queued work dies with it.
  static OVWizardEnrolmentFactory factory(
      std::shared_ptr<const OVDevice> device, const OVSettings& settings,
      std::function<OVMutualAuthRegistrationManager::Environment()> makeEnvironment);

  explicit OVManagerEnrolment(std::shared_ptr<OVMutualAuthRegistrationManager> manager)
      : manager_(std::move(manager)) {}

  void updateUsernameAndServerAddress(const std::string& username,
                                      const std::optional<std::string>& serverAddress) override {
    manager_->updateUsernameAndServerAddress(username, serverAddress);
  }
  void updateURLwithServer(const std::optional<std::string>& serverAddress) override {
    manager_->updateURLwithServer(serverAddress);
  }
  void updateAuthData(const std::string& authData, const std::string& pin,
                      bool stateNeedsUpdating) override {
    manager_->updateAuthData(authData, pin, stateNeedsUpdating);
  }
  void updateUsername(const std::string& username, const std::string& authData,
                      const std::string& pin) override {
    manager_->updateUsername(username, authData, pin);
  }
  void setTosAccepted(bool accepted) override { manager_->setTosAccepted(accepted); }
  bool tosRequired() const override { return manager_->tosRequired(); }
  std::pair<std::optional<std::string>, std::optional<std::string>> tosInfo() const override;
  std::shared_ptr<OVRegistrationModel> currentRegistrationModel() const override {
    return manager_->currentRegistrationModel();
  }
  std::optional<OVRegistrationAuthInfo> currentAuthInfo() const override {
    return manager_->currentAuthInfo();
  }
  OVRegistrationState currentRegistrationState() const override {
    return manager_->currentRegistrationState();
  }
  bool isSilentRegistration() const override { return manager_->isSilentRegistration(); }
  // The manager's first evaluation, which reads the silent-enrolment file, is the first work of
  // its serial queue: whatever is handed to that queue afterwards runs once it is done.
  void whenStarted(std::function<void()> work) override {
    manager_->executor()->async(std::move(work));
  }
  void cancel() override { manager_->cancel(); }

  const std::shared_ptr<OVMutualAuthRegistrationManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<OVMutualAuthRegistrationManager> manager_;
};
