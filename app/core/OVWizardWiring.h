#pragma once

#include <memory>

#include "app/core/OVDeskhand.h"
#include "app/core/OVRegistrationWizard.h"
#include "app/core/OVWizardPorts.h"
#include "foundation/base/OVSettings.h"
#include "foundation/concurrency/OVExecutor.h"
#include "foundation/platform/OVFileWatch.h"

// Ties the registration wizard to what happens around it, for the life of the application:
// the user defaults file written by Tidewell or Beaconer, the registration file's deletion
// reported by the device-side setup, the retire the About view asks for, and the reload
// shortcut of the registration window. The wizard lives with its window; the events are
// handed to whichever wizard is attached, on the executor (the user-interface loop), and a
// retire finishes whether or not a wizard is attached. Every call is made on the executor.
class OVWizardWiring {
 public:
  // Starts watching the user defaults file, creating its folder when missing; a watch that
  // cannot start is logged and the rest works without it.
  OVWizardWiring(const OVSettings& settings, std::shared_ptr<OVDeskhand> deskhand,
                 std::shared_ptr<OVExecutor> executor);
  ~OVWizardWiring();
  OVWizardWiring(const OVWizardWiring&) = delete;
  OVWizardWiring& operator=(const OVWizardWiring&) = delete;

  // The device-side setup as the wizard uses it.
  const std::shared_ptr<OVWizardDeviceSetup>& deviceSetup() const { return deviceSetup_; }

  // Hands the events to `wizard` from now on, in place of an earlier one. The wiring keeps no
  // wizard alive: one that has gone hears nothing.
  void attach(std::shared_ptr<OVRegistrationWizard> wizard);
  void detach();

  // The About view's Uninstall: retires the device with the server and locally. The attached
  // wizard hears the result; without one, a failure is logged.
  void uninstall();

  // The registration window's reload shortcut: shows or reloads the app store page.
  void reloadAppStorePage();

  bool isWatchingUserDefaults() const { return defaultsWatch_ != nullptr; }

 private:
  // What the events reach, shared with the callbacks so that late ones find it gone.
  struct Target {
    std::weak_ptr<OVRegistrationWizard> wizard;
  };

  // Runs `event` on the executor with the attached wizard, if the wiring and a wizard remain.
  static void deliver(const std::weak_ptr<Target>& target,
                      const std::shared_ptr<OVExecutor>& executor,
                      std::function<void(OVRegistrationWizard&)> event);

  std::shared_ptr<OVDeskhand> deskhand_;
  std::shared_ptr<OVExecutor> executor_;
  std::shared_ptr<OVWizardDeviceSetup> deviceSetup_;
  std::shared_ptr<Target> target_;
  std::unique_ptr<OVFileChangeWatch> defaultsWatch_;
};
