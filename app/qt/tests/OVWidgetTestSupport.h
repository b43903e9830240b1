#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Qt>

#include "app/core/OVWizardPorts.h"

class QApplication;
class QMenu;
class QString;
class QWidget;

// The application object of the widget tests, made on first use (offscreen platform).
QApplication& ovu_testApplication();

// Saves a picture of `widget` as <build folder>/screenshots/<name>.png, so that a reader can
// look at the pages without a display.
void ovu_saveScreenshot(QWidget* widget, const std::string& name);

// How long a test waits for what it expects soon (a window shown or given the keyboard, work
// handed to the loop), in milliseconds: far beyond what it takes on a busy machine, so that only
// a failure runs it out.
inline constexpr int kOVQtWaitMs = 30000;

// Runs the event loop until `done` or kOVQtWaitMs passed; true when done.
bool ovu_waitFor(const std::function<bool()>& done);

// Keys as the desktop delivers them: to the window that holds the keyboard, which hands them to
// the control that holds it there, without clicking anywhere first. False when no window of the
// program holds the keyboard. `ovu_typeOnKeyboard` types plain ASCII.
bool ovu_pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
bool ovu_typeOnKeyboard(const QString& text);

// Clicks the middle of `widget` with the mouse through its window, as the desktop delivers a
// click: whatever is drawn at that spot gets it.
void ovu_clickThroughWindow(QWidget* widget);

// Clicks the entry `title` of `menu`, open on the screen, as a person does: the pointer moves
// onto the entry, then the left button goes down and up over it, each event through the menu's
// own window as the desktop delivers it. Empty when clicked; otherwise why a person could not
// (the menu is not open, no such entry is shown and enabled), with nothing clicked, or that the
// click destroyed the menu before the menu was done with it.
std::string ovu_clickMenuEntry(QMenu* menu, const QString& title);

// The enrolment manager, scripted: records what the wizard feeds it and reports what the test
// says.
class OVScriptedWizardEnrolment : public OVWizardEnrolment {
 public:
  explicit OVScriptedWizardEnrolment(std::weak_ptr<OVMutualAuthRegistrationManagerClient> client)
      : client_(std::move(client)) {}

  void report(OVRegistrationState state);
  void fail(const OVError& error);

  void updateUsernameAndServerAddress(const std::string& username,
                                      const std::optional<std::string>& server) override;
  void updateURLwithServer(const std::optional<std::string>&) override {}
  void updateAuthData(const std::string& authData, const std::string& pin,
                      bool stateNeedsUpdating) override;
  void updateUsername(const std::string& username, const std::string& authData,
                      const std::string& pin) override;
  void setTosAccepted(bool accepted) override;
  bool tosRequired() const override { return false; }
  std::pair<std::optional<std::string>, std::optional<std::string>> tosInfo() const override {
    return {};
  }
  std::shared_ptr<OVRegistrationModel> currentRegistrationModel() const override { return nullptr; }
  std::optional<OVRegistrationAuthInfo> currentAuthInfo() const override { return authInfo; }
  OVRegistrationState currentRegistrationState() const override { return state_; }
  bool isSilentRegistration() const override { return false; }
  void cancel() override {}

  std::vector<std::string> calls;
  std::optional<OVRegistrationAuthInfo> authInfo;

 private:
  std::weak_ptr<OVMutualAuthRegistrationManagerClient> client_;
  OVRegistrationState state_ = OVRegistrationState::NeedsUsername;
};

// The device-side setup as the wizard sees it, with a record that is registered on request.
class OVRecordingDeviceSetup : public OVWizardDeviceSetup {
 public:
  bool isRegistered() const override { return registered; }
  std::string server() const override { return "checkin.example.com"; }
  void finishRegistration(std::shared_ptr<OVRegistrationModel>) override { registered = true; }
  void monitorRegistration() override {}
  void stopMonitoringRegistration() override {}
  bool checkRegistration() const override { return registered; }

  bool registered = false;
};
