#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/OVWizardState.h"
#include "enrolment/OVMutualAuthRegistrationManager.h"
#include "enrolment/OVRegistrationAuthInfo.h"
#include "foundation/storage/OVRegistrationModel.h"

// What the registration wizard uses around it, as small interfaces: the programs plug in the
// enrolment manager, the device-side setup and the Qt views; tests plug in scripted ones.

// The enrolment manager, as the wizard drives it.
class OVWizardEnrolment {
 public:
  virtual ~OVWizardEnrolment() = default;
  virtual void updateUsernameAndServerAddress(const std::string& username,
                                              const std::optional<std::string>& serverAddress) = 0;
  virtual void updateURLwithServer(const std::optional<std::string>& serverAddress) = 0;
  // The secret and PIN; `stateNeedsUpdating` evaluates the inputs also when neither changed,
  // which makes a new attempt of the same credentials.
  virtual void updateAuthData(const std::string& authData, const std::string& pin,
                              bool stateNeedsUpdating) = 0;
  virtual void updateUsername(const std::string& username, const std::string& authData,
                              const std::string& pin) = 0;
  virtual void setTosAccepted(bool accepted) = 0;
  virtual bool tosRequired() const = 0;
  // The terms' URL and token.
  virtual std::pair<std::optional<std::string>, std::optional<std::string>> tosInfo() const = 0;
  virtual std::shared_ptr<OVRegistrationModel> currentRegistrationModel() const = 0;
  virtual std::optional<OVRegistrationAuthInfo> currentAuthInfo() const = 0;
  virtual OVRegistrationState currentRegistrationState() const = 0;
  virtual bool isSilentRegistration() const = 0;
  // Runs `work`, on any thread, once the enrolment has read what it starts from: whether it is
  // silent above all, which the enrolment manager learns on its own queue after being made.
  // The default is for enrolments that know it from the start: `work` runs at once.
  virtual void whenStarted(std::function<void()> work) { work(); }
  // Stops the exchange in progress and whatever step would follow; the wizard drops the object
  // afterwards.
  virtual void cancel() = 0;
};

// Makes an enrolment reporting to `client`; it may report a first state while being made.
using OVWizardEnrolmentFactory = std::function<std::shared_ptr<OVWizardEnrolment>(
    std::weak_ptr<OVMutualAuthRegistrationManagerClient> client)>;

// The device-side setup: the registration record and its file.
class OVWizardDeviceSetup {
 public:
  virtual ~OVWizardDeviceSetup() = default;
  virtual bool isRegistered() const = 0;
  // The host of the check-in URL of the record.
  virtual std::string server() const = 0;
  // Saves the record and sets up the device's jobs; a failure is the setup's to log.
  virtual void finishRegistration(std::shared_ptr<OVRegistrationModel> model) = 0;
  virtual void monitorRegistration() = 0;
  virtual void stopMonitoringRegistration() = 0;
  // True while the registration file exists.
  virtual bool checkRegistration() const = 0;
};

// The surfaces the wizard shows beyond its page models: the strips, the web login, the terms
// sheet and the app store page. The pages themselves are read from the wizard.
class OVWizardSurfaces {
 public:
  virtual ~OVWizardSurfaces() = default;
  // The pages or the state changed: draw them again; `oldState` differs from `state` when the
  // strips move.
  virtual void pagesChanged(OVWizardState state, OVWizardState oldState) = 0;
  virtual void startWebLogin(const std::string& url) = 0;
  virtual void hideWebLogin() = 0;
  // Shows the terms; `answer` takes whether the user accepted, once.
  virtual void presentTermsOfService(const std::string& html, std::function<void(bool)> answer) = 0;
  // Loads (again) the app store page, presenting the client certificate only to its host.
  virtual void showAppStorePage(const std::string& url) = 0;
  // Removes the app store page and blanks it.
  virtual void removeAppStorePage() = 0;
};

// Runs `work` on the wizard's executor once `delay` has passed.
using OVWizardTimer =
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;
