#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/core/OVWizardPages.h"
#include "app/core/OVWizardPorts.h"
#include "app/core/OVWizardState.h"
#include "foundation/base/OVSettings.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/concurrency/OVExecutor.h"
#include "foundation/net/OVTransport.h"
#include "foundation/storage/OVSharedNames.h"
#include "foundation/storage/OVUserDefaults.h"

// Tidewell's registration wizard: turns the enrolment manager's reports into four states
// (server and user name, credentials in the wizard's own form, web login, registered),
// keeps the page models, feeds the manager what the user typed, shows its errors, and runs the
// web login, the terms of service and the app store page.
//
// Everything runs on the wizard's executor (Tidewell's user-interface loop): the manager's
// reports are handed over to it, and each manager's reports are tagged, so that a manager
// dropped by a reset is heard no more.
class OVRegistrationWizard : public std::enable_shared_from_this<OVRegistrationWizard> {
 public:
  static constexpr const char* kDontShowEULAKey = "DontShowEULA";
  static constexpr std::chrono::seconds kAppStorePageDelay{2};
  // The server preset in the programs' folder, for devices that ship with their server.
  static constexpr const char* kConfigurationFile = kOVServerPresetFile.name;
  static constexpr const char* kConfigurationServerKey = "server";

  struct Environment {
    std::shared_ptr<OVExecutor> executor;
    OVWizardEnrolmentFactory makeEnrolment;
    std::shared_ptr<OVWizardDeviceSetup> deviceSetup;
    std::shared_ptr<OVWizardSurfaces> surfaces;
    // Carries the terms-of-service request; no client certificate.
    std::shared_ptr<OVTransport> termsTransport;
    OVWizardTimer timer;
  };

  static std::shared_ptr<OVRegistrationWizard> create(const OVSettings& settings,
                                                      Environment environment);
  ~OVRegistrationWizard();

  // The rest runs on the executor.

  // Loads the wizard: the manager when the device is not registered, the licence overlay, and
  // the first state.
  void load();

  // User actions.
  void doNext();
  void goBack();
  void serverUsernameTextDidChange();
  void passwordTextDidChange();
  void eulaButtonClicked(const std::string& buttonIdentifier);
  // Command-R: shows or reloads the app store page.
  void reloadAppStorePage();

  // The web login's navigation to `url`: false when it is the login's callback, which the
  // wizard takes, true for every other navigation.
  bool decideWebLoginNavigation(const std::string& url);

  // Events from around the wizard.
  // The registration file changed (deleted or created).
  void registrationChanged();
  // The retire the About view asked for finished; `error` when it failed.
  void retireFinished(const std::optional<OVError>& error);
  // The user defaults were written (by Tidewell or Beaconer): a new app store page URL shows.
  void userDefaultsChanged();

  // Starts over with a new manager.
  void reset();

  // The server preset: "server" of the configuration file in the programs' folder when it is a
  // text that is not empty. A missing file gives none; a damaged one, or a "server" of another
  // kind, is logged and gives none.
  static std::optional<std::string> loadConfiguration(const OVSettings& settings);

  // What the views show.
  OVWizardState state() const { return state_; }
  bool registered() const { return registered_; }
  const OVServerUsernamePage& serverUsernamePage() const { return serverUsernamePage_; }
  OVServerUsernamePage& serverUsernamePage() { return serverUsernamePage_; }
  const OVUsernamePage& usernamePage() const { return usernamePage_; }
  const OVPasswordPage& passwordPage() const { return passwordPage_; }
  OVPasswordPage& passwordPage() { return passwordPage_; }
  const OVMessageSpinnerPage& messageSpinnerPage() const { return messageSpinnerPage_; }
  const OVButtonPanel& buttonPanel() const { return buttonPanel_; }
  const OVEulaPage& eulaPage() const { return eulaPage_; }
  OVEulaPage& eulaPage() { return eulaPage_; }
  const std::optional<std::string>& username() const { return username_; }

  // The page questions.
  bool enableServerAddressField() const;
  bool hiddenState() const;
  std::optional<std::string> serverAddressForPages() const;
  OVPasswordFieldLayout authenticationMethodForPasswordPage() const;

 private:
  class Relay;

  OVRegistrationWizard(const OVSettings& settings, Environment environment);

  void makeEnrolment();
  // The "ServerName" default, or the preset while that is absent or empty.
  std::optional<std::string> presetServerAddress() const;
  void dropEnrolment();
  // Once per manager, when it is in silent enrolment: no licence, and "DontShowEULA" kept for
  // later launches. True when it applied now.
  bool takeSilentEnrolment();
  void enrolmentStarted(uint64_t generation);
  void managerStateUpdated(uint64_t generation, OVRegistrationState state);
  void managerError(uint64_t generation, const OVError& error);
  void setState(OVWizardState state);
  void changeToUXState(OVWizardState newState, OVWizardState oldState);
  void updateNavigationButtons(OVWizardState state);
  void prepareServerUsernamePage();
  void resetUsernamePage();
  void setServerLine(std::string& line, const char* caption,
                     const std::optional<std::string>& value);
  void showContinueRegistrationError(const std::string& text);
  void enableBackAndNext(bool back, bool next);
  void requestTermsOfService();
  void termsAnswered(uint64_t generation, const OVHTTPTaskResult& result, const std::string& url);
  void termsDecided(uint64_t generation, bool accepted);
  void showAppStoreWebPage();
  void changed(OVWizardState oldState);

  OVSettings settings_;
  Environment environment_;
  OVUserDefaults defaults_;

  OVWizardState state_ = OVWizardState::ServerAndUsername;
  bool registered_ = false;
  bool tosAccepted_ = false;
  bool termsInProgress_ = false;
  bool silentTaken_ = false;
  // Set by Back until Next asks the manager again: the manager answers Back's clearing of the
  // credentials by asking for them again, which is no reason to leave the server page.
  bool credentialsWithdrawn_ = false;
  int32_t authMethod_ = 0;
  std::optional<std::string> serverAddress_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  std::string pin_;
  std::string appStorePageURL_;
  std::optional<std::string> configuredServer_;

  std::shared_ptr<OVWizardEnrolment> enrolment_;
  std::shared_ptr<Relay> relay_;
  uint64_t generation_ = 0;
  std::shared_ptr<OVHTTPTask> termsTask_;

  OVServerUsernamePage serverUsernamePage_;
  OVUsernamePage usernamePage_;
  OVPasswordPage passwordPage_;
  OVMessageSpinnerPage messageSpinnerPage_;
  OVButtonPanel buttonPanel_;
  OVEulaPage eulaPage_;
};
