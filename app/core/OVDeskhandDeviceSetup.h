#pragma once

#include <memory>
#include <string>

#include "app/core/OVDeskhand.h"
#include "app/core/OVWizardPorts.h"

// The registration wizard's device-side setup carried by Tidewell's OVDeskhand: the wizard
// finishes an enrolment, reads the record and watches its file through the one controller of
// the process.
class OVDeskhandDeviceSetup : public OVWizardDeviceSetup {
 public:
  explicit OVDeskhandDeviceSetup(std::shared_ptr<OVDeskhand> deskhand);

  bool isRegistered() const override;
  // Empty when the device is not registered.
  std::string server() const override;
  // A failing step is logged; the record may then be saved without the device's jobs.
  void finishRegistration(std::shared_ptr<OVRegistrationModel> model) override;
  void monitorRegistration() override;
  void stopMonitoringRegistration() override;
  bool checkRegistration() const override;

 private:
  std::shared_ptr<OVDeskhand> deskhand_;
};
