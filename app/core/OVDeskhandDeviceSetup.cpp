/*
 * Passes the wizard's calls straight to the shared controller and keeps no registration state of
 * its own, so each answer is the controller's at that moment.
 */
#include "app/core/OVDeskhandDeviceSetup.h"

#include "foundation/log/OVLog.h"

OVDeskhandDeviceSetup::OVDeskhandDeviceSetup(std::shared_ptr<OVDeskhand> deskhand)
    : deskhand_(std::move(deskhand)) {}

bool OVDeskhandDeviceSetup::isRegistered() const {
  // The local pointer keeps this record alive for the second test, even if the controller's record
  // is replaced in between.
  std::shared_ptr<OVRegistrationModel> record = deskhand_->registrationModel();
  return record && record->isRegistered();
}

std::string OVDeskhandDeviceSetup::server() const { return deskhand_->server().value_or(""); }

void OVDeskhandDeviceSetup::finishRegistration(std::shared_ptr<OVRegistrationModel> model) {
  // The wizard gets no result back, so a failed step shows up in the log alone.
  if (!deskhand_->finishRegistration(std::move(model))) {
    OVLog::log(OVLogLevelError, "The registration could not be finished on this device");
  }
}

void OVDeskhandDeviceSetup::monitorRegistration() { deskhand_->monitorRegistration(); }

void OVDeskhandDeviceSetup::stopMonitoringRegistration() {
  deskhand_->stopMonitoringRegistration();
}

bool OVDeskhandDeviceSetup::checkRegistration() const { return deskhand_->checkRegistration(); }
