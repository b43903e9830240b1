/*
 * Replaces the wizard's two outside partners with objects a test can drive and inspect.
 * ScriptedEnrolment turns the wizard's calls into lines of text and passes states and errors to
 * the client when the test says so. RecordingSurfaces notes what the wizard asks to have shown and
 * keeps the terms' answer callback for the test to call. Calls are kept in the order they came, so
 * a test can compare whole sequences.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/OVWizardPorts.h"

// Stand-ins for the registration wizard's enrolment manager and views, shared by the wizard's
// unit tests and the tests that run it on the real device-side setup.

// The enrolment manager, scripted: records what the wizard feeds it and reports what the test
// says, from whatever thread the test calls.
class ScriptedEnrolment : public OVWizardEnrolment {
 public:
  // Holds the client weakly, so this object does not keep the wizard alive, even if the wizard
  // owns it.
  explicit ScriptedEnrolment(std::weak_ptr<OVMutualAuthRegistrationManagerClient> client)
      : client_(std::move(client)) {}

  // The state is stored before the client is told, so a client that asks
  // currentRegistrationState() from within the callback gets the new one. The locked pointer keeps
  // the client alive during the call; if it is already gone, only the state changes.
  void report(OVRegistrationState state) {
    state_ = state;
    if (auto client = client_.lock()) client->registrationStateUpdated(state);
  }
  void fail(const OVError& error) {
    if (auto client = client_.lock()) client->registrationError(error);
  }

  void updateUsernameAndServerAddress(const std::string& username,
                                      const std::optional<std::string>& server) override {
    // An absent server is written as "-", which keeps it apart from an empty one: "user alice
    // server -".
    calls.push_back("user " + username + " server " + server.value_or("-"));
  }
  void updateURLwithServer(const std::optional<std::string>& server) override {
    calls.push_back("url " + server.value_or("-"));
  }
  void updateAuthData(const std::string& authData, const std::string& pin,
                      bool stateNeedsUpdating) override {
    // The quotes make empty values visible: a password "pw" without a PIN, sent as an attempt,
    // reads "auth 'pw' pin '' attempt".
    calls.push_back("auth '" + authData + "' pin '" + pin + "'" +
                    (stateNeedsUpdating ? " attempt" : ""));
  }
  void updateUsername(const std::string& username, const std::string& authData,
                      const std::string& pin) override {
    calls.push_back("web user '" + username + "' auth '" + authData + "' pin '" + pin + "'");
  }
  void setTosAccepted(bool accepted) override {
    calls.push_back(accepted ? "tos accepted" : "tos declined");
  }
  bool tosRequired() const override { return tosRequired_; }
  std::pair<std::optional<std::string>, std::optional<std::string>> tosInfo() const override {
    // Given whatever tosRequired_ says, so a test switches the terms step on with that flag alone.
    return {"https://mdm.example/tos", "tos-nonce-secret"};
  }
  std::shared_ptr<OVRegistrationModel> currentRegistrationModel() const override { return record; }
  std::optional<OVRegistrationAuthInfo> currentAuthInfo() const override { return authInfo_; }
  OVRegistrationState currentRegistrationState() const override { return state_; }
  bool isSilentRegistration() const override { return silent_; }
  void cancel() override { cancelled = true; }

  std::vector<std::string> calls;
  bool cancelled = false;
  bool tosRequired_ = false;
  bool silent_ = false;
  OVRegistrationState state_ = OVRegistrationState::NeedsUsername;
  std::optional<OVRegistrationAuthInfo> authInfo_;
  std::shared_ptr<OVRegistrationModel> record;  // what a registered manager holds

 private:
  std::weak_ptr<OVMutualAuthRegistrationManagerClient> client_;
};

class RecordingSurfaces : public OVWizardSurfaces {
 public:
  void pagesChanged(OVWizardState, OVWizardState) override {}
  void startWebLogin(const std::string& url) override { events.push_back("web " + url); }
  void hideWebLogin() override { events.push_back("hide web"); }
  // Does not answer by itself: the wizard waits until the test calls termsAnswer with true or
  // false. Before the terms have been presented termsAnswer is empty, and calling it would throw.
  void presentTermsOfService(const std::string& html, std::function<void(bool)> answer) override {
    events.push_back("terms " + html);
    termsAnswer = std::move(answer);
  }
  void showAppStorePage(const std::string& url) override { events.push_back("store " + url); }
  // Counted apart from events, so removals do not show up in an expected sequence.
  void removeAppStorePage() override { ++storeRemovals; }

  std::vector<std::string> events;
  std::function<void(bool)> termsAnswer;
  int storeRemovals = 0;
};
